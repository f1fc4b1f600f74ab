// Access-control models (rbac.authorization.k8s.io/v1) and admission webhooks
// (admissionregistration.k8s.io/v1).
#pragma once

#include "kubeclient/model/Core.h"

namespace io {
namespace kubernetes {
namespace client {
namespace model {

// Each of the five selectors is a plain string list. Both RoleV1 and ClusterRoleV1 hold these
// rules under rules.
class PolicyRuleV1 : public ModelBase {
    NQK8S_MODEL(PolicyRuleV1, "V1PolicyRule")
    NQK8S_STRING_LIST(ApiGroups, apiGroups)
    NQK8S_STRING_LIST(Resources, resources)
    NQK8S_STRING_LIST(ResourceNames, resourceNames)
    NQK8S_STRING_LIST(Verbs, verbs)
    NQK8S_STRING_LIST(NonResourceURLs, nonResourceURLs)
};

// A single reference, by apiGroup, kind and name, to the role a binding grants. Both binding kinds
// below use it.
class RoleRefV1 : public ModelBase {
    NQK8S_MODEL(RoleRefV1, "V1RoleRef")
    NQK8S_STRING(ApiGroup, apiGroup)
    NQK8S_STRING(Kind, kind)
    NQK8S_STRING(Name, name)
};

// namespace sits beside name so that a subject such as a service account can be identified within
// its own namespace.
class SubjectV1 : public ModelBase {
    NQK8S_MODEL(SubjectV1, "V1Subject")
    NQK8S_STRING(ApiGroup, apiGroup)
    NQK8S_STRING(Kind, kind)
    NQK8S_STRING(Name, name)
    NQK8S_STRING(Namespace, namespace)
};

class RoleV1 : public ModelBase {
    NQK8S_MODEL(RoleV1, "V1Role")
    NQK8S_OBJECT_HEAD
    NQK8S_OBJECT_LIST(PolicyRuleV1, Rules, rules)
};

class RoleListV1 : public ModelBase {
    NQK8S_MODEL(RoleListV1, "V1RoleList")
    NQK8S_LIST_OF(RoleV1)
};

// ClusterRoleV1 has the same rules as RoleV1, plus aggregationRule held as raw JSON.
class ClusterRoleV1 : public ModelBase {
    NQK8S_MODEL(ClusterRoleV1, "V1ClusterRole")
    NQK8S_OBJECT_HEAD
    NQK8S_OBJECT_LIST(PolicyRuleV1, Rules, rules)
    NQK8S_JSON(AggregationRule, aggregationRule)
};

class ClusterRoleListV1 : public ModelBase {
    NQK8S_MODEL(ClusterRoleListV1, "V1ClusterRoleList")
    NQK8S_LIST_OF(ClusterRoleV1)
};

// roleRef is a single object while subjects is a list, so one binding grants one role to any
// number of subjects.
class RoleBindingV1 : public ModelBase {
    NQK8S_MODEL(RoleBindingV1, "V1RoleBinding")
    NQK8S_OBJECT_HEAD
    NQK8S_OBJECT(RoleRefV1, RoleRef, roleRef)
    NQK8S_OBJECT_LIST(SubjectV1, Subjects, subjects)
};

class RoleBindingListV1 : public ModelBase {
    NQK8S_MODEL(RoleBindingListV1, "V1RoleBindingList")
    NQK8S_LIST_OF(RoleBindingV1)
};

// ClusterRoleBindingV1 has the same field set as RoleBindingV1. The two differ only in schema name
// and C++ type.
class ClusterRoleBindingV1 : public ModelBase {
    NQK8S_MODEL(ClusterRoleBindingV1, "V1ClusterRoleBinding")
    NQK8S_OBJECT_HEAD
    NQK8S_OBJECT(RoleRefV1, RoleRef, roleRef)
    NQK8S_OBJECT_LIST(SubjectV1, Subjects, subjects)
};

class ClusterRoleBindingListV1 : public ModelBase {
    NQK8S_MODEL(ClusterRoleBindingListV1, "V1ClusterRoleBindingList")
    NQK8S_LIST_OF(ClusterRoleBindingV1)
};

// clientConfig and rules are raw JSON, and the two selectors reuse LabelSelectorV1. failurePolicy,
// matchPolicy, sideEffects and reinvocationPolicy are plain strings with no value checks here.
class MutatingWebhookV1 : public ModelBase {
    NQK8S_MODEL(MutatingWebhookV1, "V1MutatingWebhook")
    NQK8S_STRING(Name, name)
    NQK8S_JSON(ClientConfig, clientConfig)
    NQK8S_JSON(Rules, rules)
    NQK8S_STRING(FailurePolicy, failurePolicy)
    NQK8S_STRING(MatchPolicy, matchPolicy)
    NQK8S_STRING(SideEffects, sideEffects)
    NQK8S_STRING(ReinvocationPolicy, reinvocationPolicy)
    NQK8S_STRING_LIST(AdmissionReviewVersions, admissionReviewVersions)
    NQK8S_INT(TimeoutSeconds, timeoutSeconds)
    NQK8S_OBJECT(LabelSelectorV1, NamespaceSelector, namespaceSelector)
    NQK8S_OBJECT(LabelSelectorV1, ObjectSelector, objectSelector)
};

// A configuration carries a metadata head and its webhooks, each a MutatingWebhookV1.
class MutatingWebhookConfigurationV1 : public ModelBase {
    NQK8S_MODEL(MutatingWebhookConfigurationV1, "V1MutatingWebhookConfiguration")
    NQK8S_OBJECT_HEAD
    NQK8S_OBJECT_LIST(MutatingWebhookV1, Webhooks, webhooks)
};

// The list holds whole configurations, not single webhooks.
class MutatingWebhookConfigurationListV1 : public ModelBase {
    NQK8S_MODEL(MutatingWebhookConfigurationListV1, "V1MutatingWebhookConfigurationList")
    NQK8S_LIST_OF(MutatingWebhookConfigurationV1)
};

}  // namespace model
}  // namespace client
}  // namespace kubernetes
}  // namespace io

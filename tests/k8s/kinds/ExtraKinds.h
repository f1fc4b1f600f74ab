// A kind the library does not know, added to the registry of a test build of the library:
// ReplicaSet (apps/v1), with models and an API class of the test's own. Nothing else of
// the library is changed for it; the registry test shows every path handling it.
#pragma once

#include <utility>

#include "k8s/utils/kinds/K8sKinds.h"
#include "kubeclient/api/ApiBase.h"
#include "kubeclient/model/Apps.h"

namespace io {
namespace kubernetes {
namespace client {
namespace model {

// Desired state taken from a manifest's spec. It reuses the library's LabelSelectorV1 and
// PodTemplateSpecV1 models. The registry test reads getReplicas() back as 2 after creating from a
// manifest with replicas: 2.
class TestReplicaSetSpecV1 : public ModelBase {
    NQK8S_MODEL(TestReplicaSetSpecV1, "V1ReplicaSetSpec")
    NQK8S_INT(Replicas, replicas)
    NQK8S_OBJECT(LabelSelectorV1, Selector, selector)
    NQK8S_OBJECT(PodTemplateSpecV1, Template, template)
};
// One entry of status.conditions, holding only the type and status strings.
class TestReplicaSetConditionV1 : public ModelBase {
    NQK8S_MODEL(TestReplicaSetConditionV1, "V1ReplicaSetCondition")
    NQK8S_STRING(Type, type)
    NQK8S_STRING(Status, status)
};
// Observed state as the server reports it: the replica count, the ready count and the list of
// conditions.
class TestReplicaSetStatusV1 : public ModelBase {
    NQK8S_MODEL(TestReplicaSetStatusV1, "V1ReplicaSetStatus")
    NQK8S_INT(Replicas, replicas)
    NQK8S_INT(ReadyReplicas, readyReplicas)
    NQK8S_OBJECT_LIST(TestReplicaSetConditionV1, Conditions, conditions)
};
// The object model that create, read and replace carry. The registry test casts DoesExist's found
// pointer to this type.
class TestReplicaSetV1 : public ModelBase {
    NQK8S_MODEL(TestReplicaSetV1, "V1ReplicaSet")
    NQK8S_OBJECT_HEAD
    NQK8S_OBJECT(TestReplicaSetSpecV1, Spec, spec)
    NQK8S_OBJECT(TestReplicaSetStatusV1, Status, status)
};
// List model returned by the list call, with TestReplicaSetV1 items.
class TestReplicaSetListV1 : public ModelBase {
    NQK8S_MODEL(TestReplicaSetListV1, "V1ReplicaSetList")
    NQK8S_LIST_OF(TestReplicaSetV1)
};

}  // namespace model

namespace api {

// The constructors are ApiBase's, so the class is built straight from an api client, as the
// NQ_TEST_REPLICASET_CALL lambdas do.
class TestReplicaSetApi : public ApiBase {
public:
    using ApiBase::ApiBase;
    // Group, version, plural and kind from which the namespaced calls build their paths. The
    // registry test expects a list to request /apis/apps/v1/namespaces/<ns>/replicasets.
    static constexpr detail::Resource replicaSets{"apps", "v1", "replicasets", "ReplicaSet"};
    // Defined in ExtraKinds.cpp.
#define NQK8S_METHODS_TestReplicaSetApi                                              \
    NQK8S_CREATE_NS(createNamespacedReplicaSet, TestReplicaSetV1, replicaSets)      \
    NQK8S_READ_NS(readNamespacedReplicaSet, TestReplicaSetV1, replicaSets)          \
    NQK8S_REPLACE_NS(replaceNamespacedReplicaSet, TestReplicaSetV1, replicaSets)    \
    NQK8S_DELETE_NS(deleteNamespacedReplicaSet, replicaSets)                        \
    NQK8S_LIST_NS(listNamespacedReplicaSet, TestReplicaSetListV1, replicaSets)
    // The same list is expanded again in ExtraKinds.cpp with NQK8S_IN set. Adding or removing a
    // call in the list therefore changes both places together.
    NQK8S_METHODS_TestReplicaSetApi
};

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io

namespace k8s_kinds {

// Yields a captureless generic lambda. On every call it builds a TestReplicaSetApi over the api
// client of the bundle that k8sclient::Calling() returns at that moment, then perfect-forwards all
// arguments to the named method. The client is looked up on each call, not fixed when the kind is
// defined.
#define NQ_TEST_REPLICASET_CALL(method)                                                              \
    [](auto&&... a) {                                                                                \
        return io::kubernetes::client::api::TestReplicaSetApi(k8sclient::Calling()->api_client)      \
            .method(std::forward<decltype(a)>(a)...);                                                \
    }

// Registry entry for the kind: object and list models, namespaced scope, and the five operations,
// which the library's generic paths reach by these member names.
struct TestReplicaSet : Kind<model::TestReplicaSetV1, model::TestReplicaSetListV1, Scope::Namespaced> {
    // The kind string that k8s_meta_t references carry; the registry test's meta names
    // "ReplicaSet".
    static constexpr const char* name = "ReplicaSet";
    static constexpr auto create = NQ_TEST_REPLICASET_CALL(createNamespacedReplicaSet);
    static constexpr auto replace = NQ_TEST_REPLICASET_CALL(replaceNamespacedReplicaSet);
    static constexpr auto read = NQ_TEST_REPLICASET_CALL(readNamespacedReplicaSet);
    static constexpr auto list = NQ_TEST_REPLICASET_CALL(listNamespacedReplicaSet);
    static constexpr auto remove = NQ_TEST_REPLICASET_CALL(deleteNamespacedReplicaSet);
    // The registry test expects WaitForReady to succeed on one list request, with no recorded
    // pause, once both replicas are ready.
    static constexpr Ready ready = Ready::Replicas;
    static constexpr DeleteState deleteState = DeleteState::LastCondition;
};

#undef NQ_TEST_REPLICASET_CALL

}  // namespace k8s_kinds

// Object and list metadata, references, selectors, status and discovery models.
#pragma once

#include "kubeclient/model/ModelBase.h"

namespace io {
namespace kubernetes {
namespace client {
namespace model {

// apiVersion and kind, which every top-level object carries.
#define NQK8S_TYPE_FIELDS        \
    NQK8S_STRING(ApiVersion, apiVersion) \
    NQK8S_STRING(Kind, kind)

// The shape of every list: apiVersion, kind, list metadata and the items.
#define NQK8S_LIST_OF(Item)                       \
    NQK8S_TYPE_FIELDS                             \
    NQK8S_OBJECT(ListMetaV1, Metadata, metadata) \
    NQK8S_OBJECT_LIST(Item, Items, items)

// A free-form object: the generic body of patches and any JSON document.
class Object : public ModelBase {
    // A null schema name means fromJson and setField store values as they come, without schema
    // conversion, and fromYaml keeps what YAML makes of each scalar.
    NQK8S_MODEL(Object, nullptr)
};

// The schema name passed to NQK8S_MODEL is the key fromJson, fromYaml and setField look up in the
// schema table to convert values. The two booleans read false when absent, so only controllerIsSet
// and blockOwnerDeletionIsSet tell an unset flag from a false one.
class OwnerReferenceV1 : public ModelBase {
    NQK8S_MODEL(OwnerReferenceV1, "V1OwnerReference")
    NQK8S_STRING(ApiVersion, apiVersion)
    NQK8S_STRING(Kind, kind)
    NQK8S_STRING(Name, name)
    NQK8S_STRING(Uid, uid)
    NQK8S_BOOL(Controller, controller)
    NQK8S_BOOL(BlockOwnerDeletion, blockOwnerDeletion)
};

// Timestamps are kept and returned as text, never parsed. Generation and the grace period read 0
// when absent or when a string is not wholly an integer. getLabels and getAnnotations return maps
// bound to the document, made implicit when absent. setLabels and setAnnotations also mark the
// field explicit, so a map set on purpose is no longer implicit even when empty. getManagedFields
// gives JSON null when the field is absent.
class ObjectMetaV1 : public ModelBase {
    NQK8S_MODEL(ObjectMetaV1, "V1ObjectMeta")
    NQK8S_STRING(Name, name)
    NQK8S_STRING(Namespace, namespace)
    NQK8S_STRING(GenerateName, generateName)
    NQK8S_STRING(Uid, uid)
    NQK8S_STRING(ResourceVersion, resourceVersion)
    NQK8S_STRING(SelfLink, selfLink)
    NQK8S_STRING(ClusterName, clusterName)
    NQK8S_STRING(CreationTimestamp, creationTimestamp)
    NQK8S_STRING(DeletionTimestamp, deletionTimestamp)
    NQK8S_INT64(Generation, generation)
    NQK8S_INT64(DeletionGracePeriodSeconds, deletionGracePeriodSeconds)
    NQK8S_STRING_MAP(Labels, labels)
    NQK8S_STRING_MAP(Annotations, annotations)
    NQK8S_STRING_LIST(Finalizers, finalizers)
    NQK8S_OBJECT_LIST(OwnerReferenceV1, OwnerReferences, ownerReferences)
    NQK8S_JSON(ManagedFields, managedFields)
};

// Keys that are C++ keywords, such as continue, still work: the macros only stringify the key or
// paste it before IsSet, giving continueIsSet. getRemainingItemCount reads 0 when absent, so use
// remainingItemCountIsSet to tell absence from zero.
class ListMetaV1 : public ModelBase {
    NQK8S_MODEL(ListMetaV1, "V1ListMeta")
    NQK8S_STRING(Continue, continue)
    NQK8S_STRING(ResourceVersion, resourceVersion)
    NQK8S_STRING(SelfLink, selfLink)
    NQK8S_INT64(RemainingItemCount, remainingItemCount)
};

// Every getter here returns an empty string when the field is absent, and a number or boolean as
// its JSON text.
class ObjectReferenceV1 : public ModelBase {
    NQK8S_MODEL(ObjectReferenceV1, "V1ObjectReference")
    NQK8S_STRING(ApiVersion, apiVersion)
    NQK8S_STRING(Kind, kind)
    NQK8S_STRING(Name, name)
    NQK8S_STRING(Namespace, namespace)
    NQK8S_STRING(Uid, uid)
    NQK8S_STRING(ResourceVersion, resourceVersion)
    NQK8S_STRING(FieldPath, fieldPath)
};

// Only the name is modelled; any other member the document holds is still kept and given back by
// toJson.
class LocalObjectReferenceV1 : public ModelBase {
    NQK8S_MODEL(LocalObjectReferenceV1, "V1LocalObjectReference")
    NQK8S_STRING(Name, name)
};

// All three fields are strings, read as empty text when absent.
class TypedLocalObjectReferenceV1 : public ModelBase {
    NQK8S_MODEL(TypedLocalObjectReferenceV1, "V1TypedLocalObjectReference")
    NQK8S_STRING(ApiGroup, apiGroup)
    NQK8S_STRING(Kind, kind)
    NQK8S_STRING(Name, name)
};

// The operator key works as a field the same way continue does, through operatorIsSet. getValues
// returns the document's list, with any numeric or boolean element read as its JSON text.
class LabelSelectorRequirementV1 : public ModelBase {
    NQK8S_MODEL(LabelSelectorRequirementV1, "V1LabelSelectorRequirement")
    NQK8S_STRING(Key, key)
    NQK8S_STRING(Operator, operator)
    NQK8S_STRING_LIST(Values, values)
};

// matchLabels is a string map and matchExpressions a list of requirement models, both bound to
// this document.
class LabelSelectorV1 : public ModelBase {
    NQK8S_MODEL(LabelSelectorV1, "V1LabelSelector")
    NQK8S_STRING_MAP(MatchLabels, matchLabels)
    NQK8S_OBJECT_LIST(LabelSelectorRequirementV1, MatchExpressions, matchExpressions)
};

// Quantities are read as strings: a limit the document holds as the number 2 reads as "2" through
// scalarText.
class ResourceRequirementsV1 : public ModelBase {
    NQK8S_MODEL(ResourceRequirementsV1, "V1ResourceRequirements")
    NQK8S_STRING_MAP(Limits, limits)
    NQK8S_STRING_MAP(Requests, requests)
};

// A cause carries only strings, each read as empty when absent.
class StatusCauseV1 : public ModelBase {
    NQK8S_MODEL(StatusCauseV1, "V1StatusCause")
    NQK8S_STRING(Reason, reason)
    NQK8S_STRING(Message, message)
    NQK8S_STRING(Field, field)
};

// getRetryAfterSeconds narrows the 64-bit value docInt reads to 32 bits with static_cast.
// getCauses returns the document's list of cause models.
class StatusDetailsV1 : public ModelBase {
    NQK8S_MODEL(StatusDetailsV1, "V1StatusDetails")
    NQK8S_STRING(Name, name)
    NQK8S_STRING(Group, group)
    NQK8S_STRING(Kind, kind)
    NQK8S_STRING(Uid, uid)
    NQK8S_INT(RetryAfterSeconds, retryAfterSeconds)
    NQK8S_OBJECT_LIST(StatusCauseV1, Causes, causes)
};

// What deletes answer (for most kinds the server sends the deleted object instead:
// it is kept whole all the same).
class StatusV1 : public ModelBase {
    // NQK8S_TYPE_FIELDS adds apiVersion and kind. Metadata is the list form, not ObjectMetaV1.
    // getCode reads 0 when absent.
    NQK8S_MODEL(StatusV1, "V1Status")
    NQK8S_TYPE_FIELDS
    NQK8S_OBJECT(ListMetaV1, Metadata, metadata)
    NQK8S_STRING(Status, status)
    NQK8S_STRING(Message, message)
    NQK8S_STRING(Reason, reason)
    NQK8S_INT(Code, code)
    NQK8S_OBJECT(StatusDetailsV1, Details, details)
};

// Both preconditions are strings; an absent one reads as empty and reports false from its IsSet
// accessor.
class PreconditionsV1 : public ModelBase {
    NQK8S_MODEL(PreconditionsV1, "V1Preconditions")
    NQK8S_STRING(ResourceVersion, resourceVersion)
    NQK8S_STRING(Uid, uid)
};

class DeleteOptionsV1 : public ModelBase {
    // getGracePeriodSeconds and getOrphanDependents read 0 and false when unset, so
    // gracePeriodSecondsIsSet and orphanDependentsIsSet are the only way to tell an explicit zero
    // or false from an absent field.
    NQK8S_MODEL(DeleteOptionsV1, "V1DeleteOptions")
    NQK8S_TYPE_FIELDS
    NQK8S_STRING_LIST(DryRun, dryRun)
    NQK8S_INT64(GracePeriodSeconds, gracePeriodSeconds)
    NQK8S_BOOL(OrphanDependents, orphanDependents)
    NQK8S_STRING(PropagationPolicy, propagationPolicy)
    NQK8S_OBJECT(PreconditionsV1, Preconditions, preconditions)
};

// A pair of strings, groupVersion and version, read as empty when absent.
class GroupVersionForDiscoveryV1 : public ModelBase {
    NQK8S_MODEL(GroupVersionForDiscoveryV1, "V1GroupVersionForDiscovery")
    NQK8S_STRING(GroupVersion, groupVersion)
    NQK8S_STRING(Version, version)
};

// versions is a list of models; preferredVersion is one sub-model of the same type.
class APIGroupV1 : public ModelBase {
    NQK8S_MODEL(APIGroupV1, "V1APIGroup")
    NQK8S_TYPE_FIELDS
    NQK8S_STRING(Name, name)
    NQK8S_OBJECT_LIST(GroupVersionForDiscoveryV1, Versions, versions)
    NQK8S_OBJECT(GroupVersionForDiscoveryV1, PreferredVersion, preferredVersion)
};

// The groups list is bound to this document, so groups changed through it are what toJson gives
// back.
class APIGroupListV1 : public ModelBase {
    NQK8S_MODEL(APIGroupListV1, "V1APIGroupList")
    NQK8S_TYPE_FIELDS
    NQK8S_OBJECT_LIST(APIGroupV1, Groups, groups)
};

// getNamespaced reads false when the field is absent. verbs, shortNames and categories are bound
// string lists that are implicit until set.
class APIResourceV1 : public ModelBase {
    NQK8S_MODEL(APIResourceV1, "V1APIResource")
    NQK8S_STRING(Name, name)
    NQK8S_STRING(SingularName, singularName)
    NQK8S_BOOL(Namespaced, namespaced)
    NQK8S_STRING(Group, group)
    NQK8S_STRING(Version, version)
    NQK8S_STRING(Kind, kind)
    NQK8S_STRING_LIST(Verbs, verbs)
    NQK8S_STRING_LIST(ShortNames, shortNames)
    NQK8S_STRING_LIST(Categories, categories)
    NQK8S_STRING(StorageVersionHash, storageVersionHash)
};

// Like the other discovery lists, this one carries apiVersion and kind through NQK8S_TYPE_FIELDS.
class APIResourceListV1 : public ModelBase {
    NQK8S_MODEL(APIResourceListV1, "V1APIResourceList")
    NQK8S_TYPE_FIELDS
    NQK8S_STRING(GroupVersion, groupVersion)
    NQK8S_OBJECT_LIST(APIResourceV1, Resources, resources)
};

}  // namespace model
}  // namespace client
}  // namespace kubernetes
}  // namespace io

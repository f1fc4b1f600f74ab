// CustomResourceDefinition (apiextensions.k8s.io/v1) and the generic custom-resource
// object and list served for any definition.
#pragma once

#include "kubeclient/model/Core.h"

namespace io {
namespace kubernetes {
namespace client {
namespace model {

// Plural and Kind are the strings a detail::Resource entry for this custom resource would carry,
// as routes and Route do in RouteOpenshiftIoV1Api.
class CustomResourceDefinitionNamesV1 : public ModelBase {
    NQK8S_MODEL(CustomResourceDefinitionNamesV1, "V1CustomResourceDefinitionNames")
    NQK8S_STRING(Plural, plural)
    NQK8S_STRING(Singular, singular)
    NQK8S_STRING(Kind, kind)
    NQK8S_STRING(ListKind, listKind)
    NQK8S_STRING_LIST(ShortNames, shortNames)
    NQK8S_STRING_LIST(Categories, categories)
};

// There is one entry per version of the definition, each with its own Served and Storage flags.
// Schema, subresources and printer columns stay as JSON fields with no model classes.
class CustomResourceDefinitionVersionV1 : public ModelBase {
    NQK8S_MODEL(CustomResourceDefinitionVersionV1, "V1CustomResourceDefinitionVersion")
    NQK8S_STRING(Name, name)
    NQK8S_BOOL(Served, served)
    NQK8S_BOOL(Storage, storage)
    NQK8S_BOOL(Deprecated, deprecated)
    NQK8S_JSON(Schema, schema)
    NQK8S_JSON(Subresources, subresources)
    NQK8S_JSON(AdditionalPrinterColumns, additionalPrinterColumns)
};

class CustomResourceDefinitionSpecV1 : public ModelBase {
    NQK8S_MODEL(CustomResourceDefinitionSpecV1, "V1CustomResourceDefinitionSpec")
    NQK8S_STRING(Group, group)
    NQK8S_OBJECT(CustomResourceDefinitionNamesV1, Names, names)
    NQK8S_STRING(Scope, scope)
    NQK8S_OBJECT_LIST(CustomResourceDefinitionVersionV1, Versions, versions)
    NQK8S_JSON(Conversion, conversion)
    NQK8S_BOOL(PreserveUnknownFields, preserveUnknownFields)
};

// Spells out the five condition fields by hand, because NQK8S_CONDITION_FIELDS is defined in
// Apps.h and this header does not include it.
class CustomResourceDefinitionConditionV1 : public ModelBase {
    NQK8S_MODEL(CustomResourceDefinitionConditionV1, "V1CustomResourceDefinitionCondition")
    NQK8S_STRING(Type, type)
    NQK8S_STRING(Status, status)
    NQK8S_STRING(Reason, reason)
    NQK8S_STRING(Message, message)
    NQK8S_STRING(LastTransitionTime, lastTransitionTime)
};

// AcceptedNames reuses CustomResourceDefinitionNamesV1, the same model as the spec's Names.
class CustomResourceDefinitionStatusV1 : public ModelBase {
    NQK8S_MODEL(CustomResourceDefinitionStatusV1, "V1CustomResourceDefinitionStatus")
    NQK8S_STRING_LIST(StoredVersions, storedVersions)
    NQK8S_OBJECT(CustomResourceDefinitionNamesV1, AcceptedNames, acceptedNames)
    NQK8S_OBJECT_LIST(CustomResourceDefinitionConditionV1, Conditions, conditions)
};

// Spec and Status here are typed models, unlike the JSON spec and status of CRObjectV1 below.
class CustomResourceDefinitionV1 : public ModelBase {
    NQK8S_MODEL(CustomResourceDefinitionV1, "V1CustomResourceDefinition")
    NQK8S_OBJECT_HEAD
    NQK8S_OBJECT(CustomResourceDefinitionSpecV1, Spec, spec)
    NQK8S_OBJECT(CustomResourceDefinitionStatusV1, Status, status)
};

class CustomResourceDefinitionListV1 : public ModelBase {
    NQK8S_MODEL(CustomResourceDefinitionListV1, "V1CustomResourceDefinitionList")
    NQK8S_LIST_OF(CustomResourceDefinitionV1)
};

// An object of any custom resource: its spec and status are free-form.
class CRObjectV1 : public ModelBase {
    // Passes nullptr where the typed models give a fixed name string, and keeps spec and status as
    // JSON. This lets one class carry an object of any custom resource definition.
    NQK8S_MODEL(CRObjectV1, nullptr)
    NQK8S_OBJECT_HEAD
    NQK8S_JSON(Spec, spec)
    NQK8S_JSON(Status, status)
};

class CRObjectListV1 : public ModelBase {
    // The list counterpart, also with nullptr as its name, holding CRObjectV1 items.
    NQK8S_MODEL(CRObjectListV1, nullptr)
    NQK8S_LIST_OF(CRObjectV1)
};

}  // namespace model
}  // namespace client
}  // namespace kubernetes
}  // namespace io

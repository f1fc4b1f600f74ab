// CustomResourceDefinitions (apiextensions.k8s.io/v1).
#pragma once

#include "kubeclient/api/ApiBase.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

// Inherits ApiBase's constructors unchanged.
class ApiextensionsV1Api : public ApiBase {
public:
    using ApiBase::ApiBase;

    // Only group and version, both later strings empty; the NQK8S_API_RESOURCES entry takes it.
    static constexpr detail::Resource group{"apiextensions.k8s.io", "v1", "", ""};
    // Group, version, then "customresourcedefinitions" and "CustomResourceDefinition"; every
    // operation in the list below names it.
    static constexpr detail::Resource definitions{"apiextensions.k8s.io", "v1", "customresourcedefinitions", "CustomResourceDefinition"};

    // The operations: declared here, defined in ApiextensionsV1Api.cpp.
#define NQK8S_METHODS_ApiextensionsV1Api                                                                        \
    NQK8S_API_RESOURCES(group)                                                                                  \
                                                                                                                \
    NQK8S_CREATE(createCustomResourceDefinition, CustomResourceDefinitionV1, definitions)                       \
    NQK8S_READ(readCustomResourceDefinition, CustomResourceDefinitionV1, definitions)                           \
    NQK8S_REPLACE(replaceCustomResourceDefinition, CustomResourceDefinitionV1, definitions)                     \
    NQK8S_DELETE(deleteCustomResourceDefinition, definitions)                                                   \
    NQK8S_LIST(listCustomResourceDefinition, CustomResourceDefinitionListV1, definitions)
    // Expanded here, the list declares the methods. ApiextensionsV1Api.cpp expands the same list
    // after ApiDefinitions.h, with NQK8S_IN naming this class, and there it defines them. An entry
    // added to the list therefore gets both.
    NQK8S_METHODS_ApiextensionsV1Api
};

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io

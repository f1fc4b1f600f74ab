// admissionregistration.k8s.io/v1beta1: discovery only.
#pragma once

#include "kubeclient/api/ApiBase.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

class AdmissionregistrationV1beta1Api : public ApiBase {
public:
    using ApiBase::ApiBase;

    static constexpr detail::Resource group{"admissionregistration.k8s.io", "v1beta1", "", ""};

    // The operations: declared here, defined in AdmissionregistrationV1beta1Api.cpp.
#define NQK8S_METHODS_AdmissionregistrationV1beta1Api                                                           \
    NQK8S_API_RESOURCES(group)
    NQK8S_METHODS_AdmissionregistrationV1beta1Api
};

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io

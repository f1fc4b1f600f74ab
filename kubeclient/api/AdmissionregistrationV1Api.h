// Mutating admission webhooks (admissionregistration.k8s.io/v1).
#pragma once

#include "kubeclient/api/ApiBase.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

// Each method comes from an NQK8S_* line of the list below, all bound to the two resources
// declared here.
class AdmissionregistrationV1Api : public ApiBase {
public:
    using ApiBase::ApiBase;

    // Gives only the group and version, with plural and kind left empty, for the discovery
    // operation NQK8S_API_RESOURCES declares.
    static constexpr detail::Resource group{"admissionregistration.k8s.io", "v1", "", ""};
    // Its kind string is the entry MutatingWebhookConfiguration of K8sUtils::K8sConfigTypes.
    static constexpr detail::Resource mutatingWebhooks{"admissionregistration.k8s.io", "v1", "mutatingwebhookconfigurations", "MutatingWebhookConfiguration"};

    // The operations: declared here, defined in AdmissionregistrationV1Api.cpp.
#define NQK8S_METHODS_AdmissionregistrationV1Api                                                                \
    NQK8S_API_RESOURCES(group)                                                                                  \
                                                                                                                \
    NQK8S_CREATE(createMutatingWebhookConfiguration, MutatingWebhookConfigurationV1, mutatingWebhooks)          \
    NQK8S_READ(readMutatingWebhookConfiguration, MutatingWebhookConfigurationV1, mutatingWebhooks)              \
    NQK8S_REPLACE(replaceMutatingWebhookConfiguration, MutatingWebhookConfigurationV1, mutatingWebhooks)        \
    NQK8S_DELETE(deleteMutatingWebhookConfiguration, mutatingWebhooks)                                          \
    NQK8S_LIST(listMutatingWebhookConfiguration, MutatingWebhookConfigurationListV1, mutatingWebhooks)
    // Expanding the list here declares create, read, replace, delete and list for mutating
    // webhooks, plus group discovery; there is no patch or watch.
    NQK8S_METHODS_AdmissionregistrationV1Api
};

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io

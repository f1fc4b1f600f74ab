#include "kubeclient/api/AdmissionregistrationV1beta1Api.h"

#include "kubeclient/api/ApiDefinitions.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

#define NQK8S_IN AdmissionregistrationV1beta1Api::
NQK8S_METHODS_AdmissionregistrationV1beta1Api

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io

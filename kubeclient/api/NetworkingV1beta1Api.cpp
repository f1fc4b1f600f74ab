#include "kubeclient/api/NetworkingV1beta1Api.h"

#include "kubeclient/api/ApiDefinitions.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

#define NQK8S_IN NetworkingV1beta1Api::
NQK8S_METHODS_NetworkingV1beta1Api

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io

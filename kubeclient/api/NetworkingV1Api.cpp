#include "kubeclient/api/NetworkingV1Api.h"

#include "kubeclient/api/ApiDefinitions.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

#define NQK8S_IN NetworkingV1Api::
NQK8S_METHODS_NetworkingV1Api

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io

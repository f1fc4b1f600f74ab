#include "kubeclient/api/NetworkOpenshiftIoV1Api.h"

#include "kubeclient/api/ApiDefinitions.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

#define NQK8S_IN NetworkOpenshiftIoV1Api::
NQK8S_METHODS_NetworkOpenshiftIoV1Api

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io

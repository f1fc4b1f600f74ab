#include "kubeclient/api/RouteOpenshiftIoV1Api.h"

#include "kubeclient/api/ApiDefinitions.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

#define NQK8S_IN RouteOpenshiftIoV1Api::
NQK8S_METHODS_RouteOpenshiftIoV1Api

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io

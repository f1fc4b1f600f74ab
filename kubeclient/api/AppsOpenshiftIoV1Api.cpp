#include "kubeclient/api/AppsOpenshiftIoV1Api.h"

#include "kubeclient/api/ApiDefinitions.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

#define NQK8S_IN AppsOpenshiftIoV1Api::
NQK8S_METHODS_AppsOpenshiftIoV1Api

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io

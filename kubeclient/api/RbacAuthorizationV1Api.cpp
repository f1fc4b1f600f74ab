#include "kubeclient/api/RbacAuthorizationV1Api.h"

#include "kubeclient/api/ApiDefinitions.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

#define NQK8S_IN RbacAuthorizationV1Api::
NQK8S_METHODS_RbacAuthorizationV1Api

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io

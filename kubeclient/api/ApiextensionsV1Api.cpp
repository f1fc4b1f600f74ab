#include "kubeclient/api/ApiextensionsV1Api.h"

#include "kubeclient/api/ApiDefinitions.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

#define NQK8S_IN ApiextensionsV1Api::
NQK8S_METHODS_ApiextensionsV1Api

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io

#include "kubeclient/api/BatchV1Api.h"

#include "kubeclient/api/ApiDefinitions.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

#define NQK8S_IN BatchV1Api::
NQK8S_METHODS_BatchV1Api

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io

#include "kubeclient/api/CoreV1Api.h"

#include "kubeclient/api/ApiDefinitions.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

#define NQK8S_IN CoreV1Api::
NQK8S_METHODS_CoreV1Api

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io

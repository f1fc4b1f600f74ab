#include "kubeclient/api/StorageV1alpha1Api.h"

#include "kubeclient/api/ApiDefinitions.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

#define NQK8S_IN StorageV1alpha1Api::
NQK8S_METHODS_StorageV1alpha1Api

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io

#include "tests/k8s/kinds/ExtraKinds.h"

#include "kubeclient/api/ApiDefinitions.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

#define NQK8S_IN TestReplicaSetApi::
NQK8S_METHODS_TestReplicaSetApi

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io

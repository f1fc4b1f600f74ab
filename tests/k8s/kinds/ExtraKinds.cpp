/*
 * Supplies the out-of-class definitions for the test ReplicaSet models and API class declared in
 * ExtraKinds.h, by expanding each model's field macro and the shared method list.
 */
#include "tests/k8s/kinds/ExtraKinds.h"

#include "kubeclient/api/ApiDefinitions.h"
#include "kubeclient/model/detail/ModelFields.h"

namespace io {
namespace kubernetes {
namespace client {
namespace model {

NQK8S_MODEL_FIELDS(TestReplicaSetSpecV1)
NQK8S_MODEL_FIELDS(TestReplicaSetStatusV1)
NQK8S_MODEL_FIELDS(TestReplicaSetConditionV1)
NQK8S_MODEL_FIELDS(TestReplicaSetV1)

}  // namespace model

namespace api {

// NQK8S_IN is set to the class scope, so the method list that ExtraKinds.h expands inside
// TestReplicaSetApi expands here with TestReplicaSetApi:: before each name.
#define NQK8S_IN TestReplicaSetApi::
NQK8S_METHODS_TestReplicaSetApi

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io

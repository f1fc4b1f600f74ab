// Helpers shared by the existence, readiness and deletion sources (K8sExist.cpp,
// K8sWait.cpp, K8sDelete.cpp); not part of the library's interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/RJError.h"
#include "k8s/utils/records/K8sRecords.h"
#include "kubeclient/model/ModelBase.h"

namespace k8s_objects_detail {

// What a probe learnt: nothing (no call was made), the object is there, it is not, or the
// list failed and it cannot tell.
enum class Presence { NotProbed, Present, Absent, Unknown };

// The probe behind K8sUtils::DoesExist, telling a failed list apart from an absent object.
// `presence` is written only when a call was made; `found`, when not null, receives the
// object found for the kinds that hand it back.
CYmError Probe(const k8s_meta_t& meta, Presence& presence,
               std::shared_ptr<io::kubernetes::client::model::ModelBase>* found);

// A look-up of the object that failed, so that whether it is there cannot be told: the error
// ends with the server's answer, to be made right after the call.
CYmError CannotTell(const RJCodeLocation& location, const std::string& kind, const k8s_meta_t& meta);

// Why an object is not where it should be, as the cluster tells it: the reason and message
// of its newest warning event ("ProvisioningFailed: storageclass ... not found"); empty when
// it has none or the events cannot be listed.
std::string LastWarning(const std::string& kind, const k8s_meta_t& meta);
// The time-out of a wait on a claim or pod of `kind`: its last update and that warning.
CYmError TimedOutSayingWhy(const std::string& kind, const k8s_meta_t& meta, const std::string& lastUpdate);

// A pod wait's budget when `pod_wait_time` is 0.
constexpr int64_t kPodDefaultWaitSeconds = 300;

// A model as compact JSON text.
inline std::string JsonText(const io::kubernetes::client::model::ModelBase& model) {
    return model.toJson().serialize();
}

}  // namespace k8s_objects_detail

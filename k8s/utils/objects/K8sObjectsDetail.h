// Helpers shared by the existence, readiness and deletion sources (K8sExist.cpp,
// K8sWait.cpp, K8sDelete.cpp); not part of the library's interface.
#pragma once

#include <memory>
#include <string>

#include <boost/none.hpp>

#include "host/RJError.h"
#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/records/K8sRecords.h"

namespace k8s_objects_detail {

inline std::string NameSelector(const std::string& name) { return "metadata.name=" + name; }

// The list calls by field selector: the selector follows the content type, the raw body
// and the optional parameters before it (pretty, allowWatchBookmarks, continue).
template <typename Call>
auto ListNamespacedByName(Call call, const std::string& ns, const std::string& name) {
    return RestCall(call, ns, boost::none, boost::none, boost::none, boost::none, boost::none,
                    NameSelector(name));
}
template <typename Call>
auto ListClusterByName(Call call, const std::string& name) {
    return RestCall(call, boost::none, boost::none, boost::none, boost::none, boost::none, NameSelector(name));
}
// The OpenShift list methods have no allowWatchBookmarks.
template <typename Call>
auto ListOpenShiftByName(Call call, const std::string& ns, const std::string& name) {
    return RestCall(call, ns, boost::none, boost::none, boost::none, boost::none, NameSelector(name));
}

// What a probe learnt: nothing (no call was made), the object is there, it is not, or the
// list failed and it cannot tell.
enum class Presence { NotProbed, Present, Absent, Unknown };

// The probe behind K8sUtils::DoesExist, telling a failed list apart from an absent object.
// `presence` is written only when a call was made; `found`, when not null, receives the
// object found for the kinds that hand it back.
CYmError Probe(const k8s_meta_t& meta, Presence& presence,
               std::shared_ptr<io::kubernetes::client::model::ModelBase>* found);

// The snapshot API version in use. Any other value than the three served ones is an
// error (errno 22): acting on nothing would report a snapshot deleted, or a content
// retained, that was never touched.
CYmError SnapshotVersion(std::string& version);

// A model as compact JSON text.
std::string JsonText(const io::kubernetes::client::model::ModelBase& model);

// The definition of a "crd-<name>" kind: the group, the first stored version and the plural.
struct CustomResource {
    std::string group;
    std::string version;
    std::string plural;
};
CYmError ReadCustomResource(const k8s_meta_t& meta, CustomResource& cr);

}  // namespace k8s_objects_detail

// Existence probes: one list call by name, for every kind of the registry that is listed.

#include <memory>
#include <string>

#include "host/RJError.h"
#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/kinds/K8sKindCalls.h"
#include "k8s/utils/kinds/K8sServed.h"
#include "k8s/utils/objects/K8sObjectsDetail.h"
#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/rest/K8sListOptions.h"

namespace d = k8s_objects_detail;
namespace kinds = k8s_kinds;
namespace model = io::kubernetes::client::model;

namespace {

using ModelPtr = std::shared_ptr<model::ModelBase>;
using d::Presence;

// What one list call found. `first` is set only for kinds that hand their object back.
struct Found {
    // Stays NotProbed only when no list call was made, which tells callers to leave their own
    // output untouched.
    Presence presence = Presence::NotProbed;
    ModelPtr first;
};

template <typename ListPtr>
Found FromList(const ListPtr& list, bool handBack) {
    Found found;
    if (!list) {
        found.presence = Presence::Unknown;
        return found;
    }
    auto& items = list->getItems();
    found.presence = items.empty() ? Presence::Absent : Presence::Present;
    if (!items.empty() && handBack) found.first = items.front();
    return found;
}

// rfind from position 0 matches only at the start, so "crd-db" matches "crd-" but "my-crd-db" does
// not.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A Helm release is known by the Secrets Helm keeps of it, one per revision.
Found ProbeHelmRelease(const k8s_meta_t& m) {
    // Handed back is the first Secret the server lists, which need not be the newest revision.
    return FromList(ListCall(K8S_CALL(core_v1_api, listNamespacedSecret), ListOptions::ByLabels("owner=helm,name=" + m.name),
                             m.ns),
                    true);
}

// The custom-resource probe, where a failed list is an error.
CYmError ProbeCustomResource(const k8s_meta_t& m, Found& f) {
    kinds::CustomResource cr;
    CYmError e = kinds::ReadCustomResource(m, cr);
    // A failed definition read returns before any list call, so `f` stays NotProbed and the
    // caller's answer is left unchanged.
    if (e.IsError()) return e;
    auto list = ListCall(K8S_CALL(apps_v1_api, listNamespacedCRObject), ListOptions::ByName(m.name), m.ns, cr.plural,
                         cr.group, cr.version);
    // Stored before the failure check so that a failed list still records Unknown alongside its
    // error.
    f = FromList(list, false);
    if (!list) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Api failed for cr %s", m.name.c_str());
    return CYmError::Success();
}

}  // namespace

namespace k8s_objects_detail {

CYmError CannotTell(const RJCodeLocation& location, const std::string& kind, const k8s_meta_t& meta) {
    return RJErrorUtil::ErrorErrNo(location, -1, "cannot tell whether %s [%s] exists in namespace [%s]%s", kind.c_str(),
                                   meta.name.c_str(), meta.ns.c_str(), RefusalSuffix().c_str());
}

CYmError Probe(const k8s_meta_t& meta, Presence& presence, ModelPtr* obj) {
    const std::string kind = meta.kind;
    Found found;
    CYmError result;
    // Registry kinds come first; a list failure there is recorded only as Unknown presence, with a
    // successful result.
    const bool listed = kinds::Find<kinds::Probed>(kind, [&](auto entry) {
        using Entry = typename decltype(entry)::type;
        result = kinds::Variants<Entry>::Apply([&](auto variant) {
            using K = typename decltype(variant)::type;
            found = FromList(kinds::List<K>(meta.ns, ListOptions::ByName(meta.name)), K::probeHandsBack);
            return CYmError::Success();
        });
    });
    if (!listed) {
        // Any kind that begins with "HelmChart" is probed as a release.
        if (StartsWith(kind, "HelmChart")) {
            found = ProbeHelmRelease(meta);
        } else if (StartsWith(kind, "crd-")) {
            result = ProbeCustomResource(meta, found);
            // Custom resources never hand back their object, even when `obj` is given.
            found.first.reset();
        } else {
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "unsupported type [%s].", kind.c_str());
        }
    }
    if (found.presence != Presence::NotProbed) presence = found.presence;
    // `obj` is written only for a present object of a kind that hands it back, so otherwise it
    // keeps what the caller put there.
    if (obj && found.presence == Presence::Present && found.first) *obj = std::move(found.first);
    return result;
}

}  // namespace k8s_objects_detail

CYmError K8sUtils::DoesExist(const k8s_meta_t& meta, bool& exists, ModelPtr* obj) {
    Presence presence = Presence::NotProbed;
    CYmError result = d::Probe(meta, presence, obj);
    // `exists` is left as the caller set it when nothing was probed, for example after an
    // unsupported kind.
    if (presence != Presence::NotProbed) exists = presence == Presence::Present;
    return result;
}

CYmError K8sUtils::DoesExistCR(const k8s_meta_t& meta, bool& exists) {
    Found found;
    CYmError result = ProbeCustomResource(meta, found);
    if (found.presence != Presence::NotProbed) exists = found.presence == Presence::Present;
    return result;
}

// A kind's generated-client calls with the arguments its scope takes, so that the paths
// over the registry are written once for every kind.
#pragma once

#include <string>
#include <utility>

#include "k8s/utils/kinds/K8sKinds.h"
#include "k8s/utils/records/K8sRecords.h"
#include "k8s/utils/rest/K8sListOptions.h"

namespace k8s_kinds {

template <typename K>
constexpr ListOrder OrderOf = K::scope == Scope::OpenShift ? ListOrder::OpenShift : ListOrder::Kubernetes;

// The kind's objects that match `options`; a namespaced kind's in `ns`. Empty when the
// call failed.
template <typename K>
auto List(const std::string& ns, const ListOptions& options) {
    if constexpr (K::scope == Scope::Cluster)
        return ListCall<OrderOf<K>>(K::list, options);
    else
        return ListCall<OrderOf<K>>(K::list, options, ns);
}

// One object by meta's name (and namespace); `raw` is the optional content type and raw
// body of the read. Empty when the call failed.
template <typename K, typename... Raw>
auto Read(const k8s_meta_t& meta, Raw&&... raw) {
    if constexpr (K::scope == Scope::Cluster)
        return RestCall(K::read, meta.name, std::forward<Raw>(raw)...);
    else
        return RestCall(K::read, meta.name, meta.ns, std::forward<Raw>(raw)...);
}

}  // namespace k8s_kinds

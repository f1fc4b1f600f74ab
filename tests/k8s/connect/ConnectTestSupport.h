// What the connection tests share: the environment set for a scope, the requests a step
// made, and the library's connection state.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/RJError.h"
#include "host/standin/HostTestControl.h"
#include "k8s/K8sCluster.h"
#include "k8s/K8sVolume.h"
#include "tests/k8s/support/K8sTestConnection.h"
#include "tests/support/ScopedEnv.h"

namespace connecttest {

using nqtest::ScopedEnv;

inline std::string Text(const CYmError& e) { return e.AsString(); }
inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The requests of `cluster` after `since` with that method and exactly that path.
inline std::vector<nqtest::RequestRecord> RequestsTo(const nqtest::TestCluster& cluster, long since,
                                                     const std::string& method, const std::string& path) {
    std::vector<nqtest::RequestRecord> out;
    for (auto& r : cluster.requests(since))
        if (r.method == method && r.path == path) out.push_back(std::move(r));
    return out;
}

// Every request after `since`, one per line, for failure messages.
inline std::string RequestsText(const nqtest::TestCluster& cluster, long since) {
    std::string text;
    for (const auto& r : cluster.requests(since))
        text += r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query) + " " + r.user + " -> " +
                std::to_string(r.code) + "\n";
    return text;
}

constexpr const char* kClassList = "/apis/storage.k8s.io/v1/storageclasses";
constexpr const char* kProof = "/api/v1/namespaces/default/services";

// The cache as it stands, copied under its lock.
inline std::map<std::string, k8s_storage_prov_t> StorageCache() {
    std::lock_guard<std::mutex> hold(K8sVol::m_storageMapLock);
    return K8sVol::m_storage;
}

inline bool SameRecord(const k8s_storage_prov_t& a, const k8s_storage_prov_t& b) {
    return a.name == b.name && a.provisioner == b.provisioner && a.csi == b.csi && a.snapshot_class == b.snapshot_class;
}

}  // namespace connecttest

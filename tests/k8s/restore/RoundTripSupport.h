// What the round trips share: objects as kubectl shows them, and what a restored copy of
// one must hold to equal its original field for field.
#pragma once

#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <map>
#include <string>
#include <vector>

#include "k8s/K8sApp.h"
#include "k8s/K8sCluster.h"

namespace triptest {

using web::json::value;

// An object ("Kind/name", or "resource.group/name") of `ns` as kubectl shows it; null when
// kubectl cannot.
value KubectlJson(const std::string& ns, const std::string& object);

// What the restored copy of `original` must hold: the original without what the server set
// (identity, versions, times, field owners, status, addresses given out, binding), named
// `name`, with every mention of the `source` namespace reading `target` and every claimName
// among `claims` its restored name.
value Expected(value original, const std::string& source, const std::string& target, const std::string& name,
               const std::map<std::string, std::string>& claims);

// The claims' data as a backup takes it: a snapshot "s1" of the application, read through
// the worker restored from it (a tar stream of a file system, a device's bytes), the
// snapshot and its worker deleted afterwards, taken between the hooks `prescript` and
// `postscript` where they are given. Fails the test and gives "" for what it could not read,
// or when a read's command did not name the worker's container.
std::vector<std::string> ReadThroughSnapshot(K8sCluster& handle, const std::string& appKey,
                                             const std::vector<std::string>& claims,
                                             const std::string& prescript = "", const std::string& postscript = "");

// A backup as the host takes it, from a handle of its own: the data of `claim` read as
// ReadThroughSnapshot reads it, and the application's set exported. Fails the test (fatally)
// where it cannot.
void BackUp(const std::string& appKey, const std::string& claim, std::string& data, k8s_manifests_t& set);

// The saved data written into the restored application's claim `claim` as a restore
// stream carries it, through the worker's own container; fails the test (fatally) where it
// cannot.
void WriteToRestored(K8sApp& app, const std::string& claim, const std::string& data);

// The pod labelled app=`app` in `ns` that is not a worker; "" when there is none.
std::string WorkloadPod(const std::string& ns, const std::string& app);

}  // namespace triptest

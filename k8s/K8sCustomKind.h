// A custom resource that owns workloads is an application of the kind "crd-" followed by its
// definition's name.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host/RJError.h"
#include "k8s/utils/records/K8sRecords.h"

class K8sOperationLists;

namespace k8s_custom {

constexpr char kPrefix[] = "crd-";
constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;

inline bool IsCustomKind(const std::string& kind) { return kind.compare(0, kPrefixLength, kPrefix) == 0; }
inline std::string DefinitionOf(const std::string& kind) { return kind.substr(kPrefixLength); }
inline std::string CustomKind(const std::string& definition) { return kPrefix + definition; }

// Appends to `out` the workloads of `ns` (Deployments, StatefulSets, Pods and, on OpenShift,
// DeploymentConfigs) that the custom resource `name` of kind `ownerKind` owns, as its first
// owner: those a custom-resource application is made of. A list that fails is an error.
// The custom resource `meta` ("crd-<definition>" kind) as it is on the cluster, as the owner its
// objects name: its name, kind and uid. A look refused is asked again within the call; one
// that is not there is an error.
CYmError LiveResource(const k8s_meta_t& meta, k8s_meta_t& live);

CYmError OwnedWorkloads(K8sOperationLists& lists, const std::string& ns, const std::string& name,
                        const std::string& ownerKind, std::vector<k8s_meta_t>& out);

}  // namespace k8s_custom

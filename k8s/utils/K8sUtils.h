// K8sUtils: static helpers shared by every layer. The members live one family per file:
// names, sizes and tables here (K8sUtils.cpp); export, cleansing, patching and Helm;
// existence, readiness and deletion; creation and import.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "k8s/utils/Export.h"
#include "k8s/utils/K8sRecords.h"

class NQ_EXPORT K8sUtils {
public:
    // Kinds, in the order the application code re-creates them from saved manifests.
    // Both end with "DaemonSetPod", which matches no kind: DaemonSets and Pods are never
    // re-created by those loops.
    static const std::vector<std::string> K8sConfigTypes;
    static const std::vector<std::string> K8sAppTypes;

    // namespace`kind`name[`extra]; "default" for an empty namespace, a kind ending in
    // "List" loses that suffix, an empty name becomes "unknown".
    static std::string FullResourceName(const std::string& ns, const std::string& kind, const std::string& name,
                                        const std::string& extra = "");
    // Writes only the outputs whose field it finds.
    static void SplitResourceName(const std::string& resourceName, std::string& ns, std::string& kind,
                                  std::string& name, std::string& extra);
    static std::string FullName(const std::string& ns, const std::string& name);
    static void SplitName(const std::string& fullName, std::string& ns, std::string& name);
    // The object to create for a saved manifest when restoring into `target`.
    static k8s_meta_t GetRestoreMeta(const std::string& resourceName, const k8s_meta_t& target, bool keepNames);

    // Any Kubernetes quantity in bytes (rounded up like the API server's own reading);
    // 0 for text that is not a quantity.
    static uint64_t K8sSizeToBytes(const std::string& quantity);
    // A quantity of at least `bytes` bytes, in Gi, Mi or Ki where that is exact.
    static std::string BytesToK8sSize(uint64_t bytes);

    // Whether a listed object counts as running (K8sListHelpers.h).
    template <typename Item>
    static bool IsRunning(Item* item);

    // ---- Export, cleansing, patching, local shell and Helm (K8sExport.cpp, K8sPatch.cpp, K8sHelm.cpp) ----

    // ---- Existence, readiness and deletion (K8sExist.cpp, K8sWait.cpp, K8sDelete.cpp) ----

    // ---- Creation and import (K8sCreate.cpp, K8sImport.cpp) ----
};

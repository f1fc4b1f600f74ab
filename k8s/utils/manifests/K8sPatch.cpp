// Retain policies set by merge patch, so that deleting a claim or a snapshot keeps the data.
#include <memory>
#include <string>

#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/kinds/K8sKinds.h"
#include "k8s/utils/rest/K8sClient.h"

namespace model = io::kubernetes::client::model;

template <typename UpdateApi, typename Resp>
CYmError K8sUtils::Patch(UpdateApi&& call, const k8s_meta_t& meta, const std::string& body, Resp& result) {
    const std::string contentType = "application/merge-patch+json";
    std::string raw = body;  // the client takes the raw body by non-constant reference
    auto patched = RestCall(std::forward<UpdateApi>(call), meta.name, std::shared_ptr<model::Object>(), contentType, raw);
    if (!patched)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Update failed for %s.%s", meta.name.c_str(),
                                       RefusalSuffix().c_str());
    result = patched;
    return CYmError::Success();
}

namespace {

const char kReclaimRetain[] = R"({"spec":{"persistentVolumeReclaimPolicy":"Retain"}})";
const char kReclaimDelete[] = R"({"spec":{"persistentVolumeReclaimPolicy":"Delete"}})";
const char kDeletionRetain[] = R"({"spec":{"deletionPolicy":"Retain"}})";

// The answer must show the policy: a server may accept a patch and still keep its own value.
template <typename Resp, typename Policy>
bool Holds(const Resp& result, Policy policy, const char* wanted) {
    return result && result->getSpec() && policy(*result->getSpec()) == wanted;
}
template <typename Resp, typename Policy>
bool Retained(const Resp& result, Policy policy) {
    return Holds(result, policy, "Retain");
}

}  // namespace

CYmError K8sUtils::Update(const k8s_meta_t& meta, update_op op) {
    const auto finish = [&meta](CYmError err, bool retained) {
        if (err.IsError()) return err.Push(RJ_LOCATION);
        if (!retained) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Update failed for [%s].", meta.name.c_str());
        return CYmError::Success();
    };
    if (op == PV_RECLAIM_RETAIN || op == PV_RECLAIM_DELETE) {
        const bool retain = op == PV_RECLAIM_RETAIN;
        std::shared_ptr<model::PersistentVolumeV1> pv;
        CYmError err =
            Patch(K8S_CALL(core_v1_api, patchPersistentVolume), meta, retain ? kReclaimRetain : kReclaimDelete, pv);
        return finish(err, Holds(pv, [](const auto& spec) { return spec.getPersistentVolumeReclaimPolicy(); },
                                 retain ? "Retain" : "Delete"));
    }
    if (op != VSC_DELETION_RETAIN) return CYmError::Success();

    // A content that is never retained is destroyed with its snapshot later: without a
    // known snapshot API this fails, not passes unpatched.
    return k8s_kinds::Variants<k8s_kinds::VolumeSnapshotContents>::Apply([&](auto variant) {
        using K = typename decltype(variant)::type;
        std::shared_ptr<typename K::Model> content;
        CYmError err = Patch(K::patch, meta, kDeletionRetain, content);
        return finish(err, Retained(content, [](const auto& spec) { return spec.getDeletionPolicy(); }));
    });
}

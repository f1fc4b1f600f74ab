// Deployment of an imported application once its data is written back, and deletion of
// an opened one to make room for an overwrite.

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "host/RJError.h"
#include "k8s/K8sApp.h"
#include "k8s/K8sCustomKind.h"
#include "k8s/K8sOwnership.h"
#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/create/K8sCreateTemplates.h"
#include "k8s/utils/kinds/K8sKinds.h"
#include "k8s/utils/manifests/K8sYamlEmit.h"
#include "kubeclient/model/Models.h"

namespace model = io::kubernetes::client::model;

namespace {

CYmError NotOpened(const RJCodeLocation& location) { return RJErrorUtil::ErrorErrNo(location, -1, "App not opened"); }

// A saved Pod that names an owner is its owner's to re-create: made here too, it would run
// as an orphan beside the one its controller makes.
bool LeftToOwner(const k8s_meta_t& meta, const std::string& manifest) {
    if (meta.kind != "Pod") return false;
    auto pod = std::make_shared<model::PodV1>();
    if (K8sUtils::ImportNamespaced(meta, manifest, pod).IsError()) return false;
    auto metadata = pod->getMetadata();
    return metadata && !metadata->getOwnerReferences().empty();
}

// The workload's manifest as it is deployed: with its saved owners where one of them is
// there, whose workload it then stays, else owning nothing. Naming an owner that is gone (a
// ConfigMap restored anew, another namespace), it would be made and removed at once by the
// garbage collector.
CYmError WithOwnersThatAreThere(const k8s_meta_t& meta, const std::string& manifest, std::string& deployed) {
    deployed = manifest;
    CYmError err;
    k8s_kinds::Find<k8s_kinds::Restored>(meta.kind, [&](auto entry) {
        using Entry = typename decltype(entry)::type;
        err = k8s_kinds::Variants<Entry>::Apply([&](auto variant) {
            using K = typename decltype(variant)::type;
            if constexpr (K::rawManifest) {
                return CYmError::Success();
            } else {
                auto body = std::make_shared<typename K::Model>();
                // A manifest that does not read fails the deployment itself, as it always has.
                if (K8sUtils::Import(manifest, body).IsError() || !body->getMetadata()) return CYmError::Success();
                auto metadata = body->getMetadata();
                if (metadata->getOwnerReferences().empty()) return CYmError::Success();
                bool present = false;
                CYmError looked = k8s_ownership::AnyOwnerPresent(meta.ns, *metadata, present);
                if (looked.IsError()) return looked.Push(RJ_LOCATION);
                if (present) return CYmError::Success();
                metadata->unsetOwnerReferences();
                deployed = body->serialize();
                return CYmError::Success();
            }
        });
    });
    return err;
}

// Creates each object of the set whose restored kind is one of `kinds`, kind by kind in
// table order and in set order within a kind.
CYmError CreateByKinds(const std::vector<std::string>& kinds, const k8s_app_t& info, const k8s_manifests_t& manifests,
                       bool keepNames, bool deleteFirst) {
    const std::string savedNs = K8sUtils::SavedNamespace(manifests);
    // A release's workloads alone make no binding to look the cluster up for.
    k8s_names_t bindings;
    CYmError err;
    if (std::find(kinds.begin(), kinds.end(), "ClusterRoleBinding") != kinds.end())
        err = K8sUtils::CopyBindingNames(info.meta, manifests, bindings);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    for (const auto& kind : kinds) {
        for (const auto& entry : manifests) {
            const k8s_meta_t meta = K8sUtils::GetRestoreMeta(entry.first, info.meta, keepNames, savedNs, bindings);
            if (meta.kind != kind || LeftToOwner(meta, entry.second)) continue;
            err = K8sUtils::CreateK8sObj(meta, info.owner, entry.second, keepNames, deleteFirst, false,
                                         K8sUtils::SubjectsNamespace(entry.first, savedNs));
            if (err.IsError()) return err.Push(RJ_LOCATION);
        }
    }
    return CYmError::Success();
}

// A saved object as it is made: with its saved owners where one of them is there, else
// owning nothing, as WithOwnersThatAreThere for the kinds the library describes.
CYmError WithOwnersThatAreThereAsServed(const k8s_meta_t& meta, const std::string& manifest, std::string& deployed) {
    deployed = manifest;
    YAML::Node doc;
    try {
        doc = YAML::Load(manifest);
    } catch (const std::exception&) {
        return CYmError::Success();  // the create tells what is wrong with it
    }
    if (!doc.IsMap() || !doc["metadata"].IsMap()) return CYmError::Success();
    YAML::Node metadata = doc["metadata"];
    const YAML::Node owners = metadata["ownerReferences"];
    if (!owners.IsDefined() || !owners.IsSequence() || owners.size() == 0) return CYmError::Success();
    std::string json;
    CYmError err = K8sUtils::YamlToJson(k8s_manifests_detail::Emitted(metadata), json);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    model::ObjectMetaV1 read;
    try {
        read.fromJson(web::json::value::parse(json));
    } catch (const std::exception&) {
        return CYmError::Success();
    }
    bool present = false;
    err = k8s_ownership::AnyOwnerPresent(meta.ns, read, present);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (present) return CYmError::Success();
    metadata.remove("ownerReferences");
    deployed = k8s_manifests_detail::Emitted(doc);
    return CYmError::Success();
}

// Makes each object of the set of a kind the library has no descriptor of, in set order, as
// the cluster serves it.
CYmError CreateAsServed(const k8s_app_t& info, const k8s_manifests_t& manifests, bool keepNames) {
    const std::string savedNs = K8sUtils::SavedNamespace(manifests);
    for (const auto& entry : manifests) {
        const k8s_meta_t meta = K8sUtils::GetRestoreMeta(entry.first, info.meta, keepNames, savedNs);
        if (meta.kind == "HelmChart" || k8s_kinds::Described(meta.kind)) continue;
        std::string manifest;
        CYmError err = WithOwnersThatAreThereAsServed(meta, entry.second, manifest);
        if (!err.IsError()) err = K8sUtils::CreateServedObj(meta, manifest);
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    return CYmError::Success();
}

}  // namespace

CYmError K8sApp::DeployApp(bool keepNames, bool skipVols) {
    if (!m_info) return NotOpened(RJ_LOCATION);
    const k8s_meta_t& meta = m_info->meta;
    // Workers left from an earlier attempt are no error.
    DeleteWorker(k8s_meta_t(meta.name, "Pod", meta.ns), true);
    if (!skipVols) {
        CYmError err = DeployVolumes();
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    CYmError err;
    if (meta.kind == "HelmChart")
        err = DeployChart(keepNames);
    else if (k8s_custom::IsCustomKind(meta.kind))
        err = DeployCustomApp(keepNames);
    else if (!IsClaimsOnly(meta.kind)) {
        std::string manifest;
        err = WithOwnersThatAreThere(meta, m_manifest, manifest);
        if (!err.IsError()) err = K8sUtils::DeployApp(meta, manifest, m_podTemplate, keepNames);
    }
    // Once its workload is made, whatever the deploy answers after that (a readiness wait that
    // ran out, a request refused), its claims are the application's from now on, and no later
    // import takes them for what an attempt of its own left. A deploy cut before the workload
    // was made keeps the mark, so that the import asked again finishes it; so does one whose
    // look at the workload still cannot tell once asked again. A custom resource's workload is
    // the resource: its objects, made before it, are no sign. A release's records keep the mark
    // until the deploy has made everything, so that the import asked again finishes a deploy
    // cut after any of its creates, writing no claim.
    if (err.IsError()) {
        bool made = false;
        if (DeployedOnCluster(meta, m_manifests, keepNames, made).IsError() || !made) return err.Push(RJ_LOCATION);
    }
    std::vector<k8s_meta_t> claims;
    for (const auto& volume : m_volumes) {
        const k8s_pvc_t* pvc = volume.second ? volume.second->GetInfo() : nullptr;
        if (pvc) claims.emplace_back(pvc->meta.name, "PersistentVolumeClaim", pvc->meta.ns);
    }
    // Finishing a cut deploy, it gave no volume to write: the claims are those of the set.
    if (m_finishing) claims = FinishedClaims(keepNames);
    CYmError unmarked = K8sVol::DropImportMarks(claims, m_importMark);
    if (!unmarked.IsError() && !err.IsError()) unmarked = DropRecordMarks(meta, m_importMark);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (unmarked.IsError()) return unmarked.Push(RJ_LOCATION);
    m_finishing = false;
    return CYmError::Success();
}

CYmError K8sApp::DeployVolumes() {
    for (auto& volume : m_volumes) {
        CYmError err = volume.second->Deploy();
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    return CYmError::Success();
}

CYmError K8sApp::DeployChart(bool keepNames) {
    if (!m_info) return NotOpened(RJ_LOCATION);
    // Finishing a cut deploy, what it made stays as it is.
    CYmError err = CreateByKinds(K8sUtils::K8sAppTypes, *m_info, m_manifests, keepNames, !m_finishing);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    // What else the release holds (its PodDisruptionBudget, autoscaler, CronJob, custom
    // resources) comes after the workloads it refers to.
    err = CreateAsServed(*m_info, m_manifests, keepNames);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    // What the release's custom resources owned names them again.
    err = OwnedByTheReleasesResources(keepNames);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    return CYmError::Success();
}

CYmError K8sApp::DeployCustomApp(bool keepNames) {
    if (!m_info) return NotOpened(RJ_LOCATION);
    const k8s_meta_t meta = m_info->meta;
    CYmError err;
    if (m_finishing) {
        // The cut deploy made the resource: it stays, and what it owns is pointed at it.
        err = CreateByKinds(K8sUtils::K8sConfigTypes, *m_info, m_manifests, keepNames, false);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        k8s_meta_t live;
        err = k8s_custom::LiveResource(meta, live);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        m_info->owner = live;
        err = ReplaceConfigs(meta, m_info->owner, m_manifests, keepNames);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        return CYmError::Success();
    }
    // A definition not yet restored makes the probe fail: there is no resource to remove then.
    bool exists = false;
    K8sUtils::DoesExistCR(meta, exists);
    if (exists) {
        err = K8sUtils::DeleteCR(meta);
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    // The definition comes first in the table, so the resource below finds it served.
    err = CreateByKinds(K8sUtils::K8sConfigTypes, *m_info, m_manifests, keepNames, false);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    k8s_meta_t created;
    err = K8sUtils::CreateCR(meta, m_manifest, true, &created);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    m_info->owner = created;
    // Objects the saved resource owned now name the new one.
    err = ReplaceConfigs(meta, m_info->owner, m_manifests, keepNames);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    return CYmError::Success();
}

CYmError K8sApp::Delete() {
    if (!m_opened || !m_info) return NotOpened(RJ_LOCATION);
    // A delete asked again after one that failed part-way finds its workload gone: gone is
    // deleted, as for the claims below.
    if (!IsClaimsOnly(m_info->meta.kind)) {
        bool present = false;
        CYmError err = k8s_ownership::Look(m_info->meta, present);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        if (present) {
            err = K8sUtils::Delete(m_info->meta);
            if (err.IsError()) return err.Push(RJ_LOCATION);
        }
    }
    for (auto& volume : m_volumes) {
        const k8s_pvc_t* pvc = volume.second ? volume.second->GetInfo() : nullptr;
        if (!pvc) continue;
        // A release's claims go with it and an owner's with garbage collection: gone is deleted.
        bool present = false;
        std::shared_ptr<model::ModelBase> found;
        CYmError err = k8s_ownership::Look(pvc->meta, present, found);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        if (!present) continue;
        err = volume.second->Delete();
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    return CYmError::Success();
}

// Worker pods that mount an application's claims, or the claims restored from their
// snapshots, and the volume access through them: streams and listings.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/PodCommands.h"
#include "host/RJError.h"
#include "k8s/K8sApp.h"
#include "k8s/K8sOwnership.h"
#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/kinds/K8sKindCalls.h"
#include "k8s/utils/kinds/K8sKinds.h"
#include "kubeclient/model/Models.h"

namespace model = io::kubernetes::client::model;
namespace kinds = k8s_kinds;

namespace {

const char kImage[] = "debian:stretch-slim";
const char kSupplementalGroups[] = "openshift.io/sa.scc.supplemental-groups";
const char kUidRange[] = "openshift.io/sa.scc.uid-range";
const char kMcs[] = "openshift.io/sa.scc.mcs";

std::string WorkerPodName(const std::string& key, const std::string& worker) { return key + "-" + worker; }

// The image and pull secret of worker pods: the application's own registry where it has one
// and the host asks for it, else the host's configured one, else the public image.
void ImageRule(const k8s_app_t& info, std::string& image, std::string& secret) {
    image = kImage;
    secret.clear();
    if (k8s_config_t::use_app_registry && !info.image_registry.empty()) {
        image = info.image_registry + "/" + kImage;
        secret = info.image_secret;
    } else if (k8s_config_t::use_input_registry && !k8s_config_t::image_registry.empty()) {
        image = k8s_config_t::image_registry + "/" + kImage;
        secret = k8s_config_t::image_secret;
    }
}

// The leading decimal number of an annotation up to its first "/" (0 when there is none).
int64_t LeadingNumber(const std::string& value) {
    const std::string head = value.substr(0, value.find('/'));
    return std::strtoll(head.c_str(), nullptr, 10);
}

// The pod security context OpenShift's restricted policy admits in the namespace: the
// first supplemental group and uid of its ranges, and its SELinux level. Null when the
// namespace sets none of them, or cannot be read: the cluster then applies its own.
std::shared_ptr<model::PodSecurityContextV1> OpenShiftContext(const std::string& ns) {
    auto space = kinds::Read<kinds::Namespace>(k8s_meta_t(ns, "Namespace", ""));
    auto meta = space ? space->getMetadata() : nullptr;
    if (!meta || !meta->annotationsIsSet()) return nullptr;
    const auto& annotations = meta->getAnnotations();
    std::shared_ptr<model::PodSecurityContextV1> context;
    auto groups = annotations.find(kSupplementalGroups);
    auto uids = annotations.find(kUidRange);
    if (groups != annotations.end() && uids != annotations.end()) {
        const int64_t fsGroup = LeadingNumber(groups->second);
        const int64_t user = LeadingNumber(uids->second);
        if (fsGroup != 0 && user != 0) {
            context = std::make_shared<model::PodSecurityContextV1>();
            context->setRunAsUser(user);
            context->setFsGroup(fsGroup);
        }
    }
    auto mcs = annotations.find(kMcs);
    if (mcs != annotations.end()) {
        if (!context) context = std::make_shared<model::PodSecurityContextV1>();
        web::json::value options = web::json::value::object();
        options["level"] = web::json::value::string(mcs->second);
        context->setField("seLinuxOptions", options);
    }
    return context;
}

// The container every worker runs: it idles until commands are run in it over exec.
std::shared_ptr<model::ContainerV1> WorkerContainer(const std::string& image, bool sysAdmin) {
    auto container = std::make_shared<model::ContainerV1>();
    container->setName(K8S_WORKER_CONTAINER);
    container->setImage(image);
    auto resources = std::make_shared<model::ResourceRequirementsV1>();
    resources->setLimits({{"memory", "128Mi"}, {"cpu", "500m"}});
    resources->setRequests({{"memory", "64Mi"}, {"cpu", "250m"}});
    container->setResources(resources);
    container->setCommand({"/bin/sh", "-c", "tail -f /dev/null"});
    if (sysAdmin) {
        auto security = std::make_shared<model::SecurityContextV1>();
        web::json::value add = web::json::value::array();
        add[0] = web::json::value::string("SYS_ADMIN");
        web::json::value capabilities = web::json::value::object();
        capabilities["add"] = add;
        security->setCapabilities(capabilities);
        container->setSecurityContext(security);
    }
    return container;
}

CYmError VolumeMissing(const RJCodeLocation& location, const std::string& key) {
    return RJErrorUtil::ErrorErrNo(location, 19, "Vol [%s] not exist", key.c_str());
}

// The worker pod `podMeta` of the volume `key` (its claim `pvc`) of the application `info`,
// built whole for its own volume: a node, account or context of an earlier volume would pin a
// clone to a node it may not be reachable from. It carries the mark of `madeFor` and, when
// given, the import mark `importMark`.
std::shared_ptr<model::PodV1> WorkerPod(const k8s_app_t& info, const std::string& key, const k8s_pvc_t& pvc,
                                        const k8s_meta_t& podMeta, k8s_vol_mount_t mount, bool sysAdmin,
                                        bool claimItself, const k8s_made_for_t& madeFor,
                                        const std::string& importMark) {
    std::string image, secret;
    ImageRule(info, image, secret);
    auto pod = std::make_shared<model::PodV1>();
    pod->setApiVersion("v1");
    pod->setKind("Pod");
    auto meta = std::make_shared<model::ObjectMetaV1>();
    meta->setName(podMeta.name);
    meta->setNamespace(podMeta.ns);
    meta->setLabels({{K8S_ADMIN_LABEL, ""}});
    k8s_ownership::Mark(*meta, madeFor);
    // A worker of an import says which one: an overwrite asked again removes it from the
    // claim it replaces.
    if (!importMark.empty()) {
        auto annotations = meta->getAnnotations();
        annotations[K8sVol::kImportMark] = importMark;
        meta->setAnnotations(annotations);
    }
    pod->setMetadata(meta);

    auto spec = std::make_shared<model::PodSpecV1>();
    auto container = WorkerContainer(image, sysAdmin);
    if (!secret.empty()) {
        auto pullSecret = std::make_shared<model::LocalObjectReferenceV1>();
        pullSecret->setName(secret);
        spec->setImagePullSecrets({pullSecret});
    }

    const bool itself = claimItself || pvc.clone_name.empty();
    const std::string claim = itself ? pvc.meta.name : pvc.clone_name;
    if (itself && !pvc.node_name.empty()) spec->setNodeName(pvc.node_name);
    if (!pvc.service_account.empty()) spec->setServiceAccountName(pvc.service_account);

    auto volume = std::make_shared<model::VolumeV1>();
    volume->setName(key);
    auto source = std::make_shared<model::PersistentVolumeClaimVolumeSourceV1>();
    source->setClaimName(claim);
    volume->setPersistentVolumeClaim(source);
    spec->setVolumes({volume});

    const bool block = mount == K8S_VOL_MOUNT_BLOCK || (mount == K8S_VOL_MOUNT_AUTO && pvc.volume_mode == "Block");
    const bool fs = mount == K8S_VOL_MOUNT_FS || (mount == K8S_VOL_MOUNT_AUTO && pvc.volume_mode == "Filesystem");
    if (block) {
        auto device = std::make_shared<model::VolumeDeviceV1>();
        device->setName(key);
        device->setDevicePath("/dev/" + claim);
        container->setVolumeDevices({device});
    } else if (fs) {
        auto mountPoint = std::make_shared<model::VolumeMountV1>();
        mountPoint->setName(key);
        mountPoint->setMountPath("/mnt/" + claim);
        container->setVolumeMounts({mountPoint});
    }
    spec->setContainers({container});
    if (auto context = OpenShiftContext(podMeta.ns)) spec->setSecurityContext(context);
    pod->setSpec(spec);
    return pod;
}

// The worker name of the pods that reach a claim no pod of its application mounts, one read,
// write or listing at a time: "<claim>-nqstream".
const char kStreamWorker[] = "nqstream";

}  // namespace

CYmError K8sApp::CreateWorker(const k8s_meta_t& worker, k8s_vol_mount_t mount, bool sysAdmin, bool claimItself) {
    CYmError err = CreateWorker(worker, mount, sysAdmin, claimItself, std::string());
    if (err.IsError()) return err.Push(RJ_LOCATION);
    return CYmError::Success();
}

CYmError K8sApp::CreateWorker(const k8s_meta_t& worker, k8s_vol_mount_t mount, bool sysAdmin, bool claimItself,
                              const std::string& importMark) {
    if (!m_info) return CYmError::Success();
    for (const auto& entry : m_volumes) {
        const std::string& key = entry.first;
        const k8s_pvc_t* pvc = entry.second ? entry.second->GetInfo() : nullptr;
        if (!pvc) continue;
        if (mount == K8S_VOL_MOUNT_FS && pvc->volume_mode != "Filesystem") continue;
        const k8s_meta_t podMeta(WorkerPodName(key, worker.name), "Pod", worker.ns);
        const k8s_made_for_t madeFor = MadeFor(worker);
        auto pod = WorkerPod(*m_info, key, *pvc, podMeta, mount, sysAdmin, claimItself, madeFor, importMark);
        // A pod of that name that a user made, or that was made for another application's
        // snapshot, is never replaced.
        CYmError err = k8s_ownership::MayReplace(podMeta, false, &madeFor);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        std::shared_ptr<model::PodV1> created;
        err = K8sUtils::CreatePod(podMeta, pod, created, true);
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    return CYmError::Success();
}

CYmError K8sApp::ReachThroughWorker(const std::string& key, K8sVol& vol) {
    const k8s_pvc_t* pvc = vol.GetInfo();
    // A volume not open fails its own call; one a pod of the application mounts is reached there.
    if (!pvc || !m_info || !vol.PodName().empty()) return CYmError::Success();
    const k8s_meta_t worker(kStreamWorker, "Pod", pvc->meta.ns);
    const k8s_meta_t podMeta(WorkerPodName(key, worker.name), "Pod", pvc->meta.ns);
    const k8s_made_for_t madeFor = MadeFor(worker);
    auto pod = WorkerPod(*m_info, key, *pvc, podMeta, K8S_VOL_MOUNT_AUTO, false, true, madeFor, std::string());
    // One left by a call that never closed its stream is replaced; a pod of that name that is
    // not this application's is left as it is.
    CYmError err = k8s_ownership::MayReplace(podMeta, false, &madeFor);
    if (!err.IsError()) {
        std::shared_ptr<model::PodV1> created;
        err = K8sUtils::CreatePod(podMeta, pod, created, true);
        // Refused, or made and never ready, it is not left behind.
        if (err.IsError()) {
            CYmError removed = k8s_ownership::DeleteOurs(podMeta);
            if (removed.IsError())
                RJErrorUtil::PushErrNo(err, RJ_LOCATION, RJErrorUtil::GetErrNo(err), "and it is left: %s",
                                       removed.AsString().c_str());
        }
    }
    if (err.IsError())
        return RJErrorUtil::PushErrNo(err, RJ_LOCATION, RJErrorUtil::GetErrNo(err),
                                      "claim [%s] is mounted by no pod of %s [%s]: the worker pod [%s] that would "
                                      "reach it could not be made",
                                      pvc->meta.name.c_str(), m_info->meta.kind.c_str(), m_info->meta.name.c_str(),
                                      podMeta.name.c_str());
    vol.UseWorker(podMeta);
    return CYmError::Success();
}

CYmError K8sApp::DeleteWorker(const k8s_meta_t& worker, bool deleteClones) {
    if (!m_opened) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "App not opened");
    // The clones these workers mount are named as the workers are, and marked alike. The
    // clone name a volume recorded is that of its last restore only (another worker's, or
    // none in a later call), and stays set after a restore that failed, when the claim may
    // be a user's.
    std::vector<k8s_meta_t> objects;
    CYmError err = SnapshotObjects(worker, objects);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    for (const char* kind : {"Pod", "PersistentVolumeClaim"}) {
        if (!deleteClones && std::string(kind) == "PersistentVolumeClaim") break;
        for (const auto& object : objects) {
            if (object.kind != kind) continue;
            err = k8s_ownership::DeleteOurs(object);
            if (err.IsError()) return err.Push(RJ_LOCATION);
        }
    }
    return CYmError::Success();
}

CYmError K8sApp::ReadStream(const std::string& volume, const std::string& since) {
    auto found = m_volumes.find(volume);
    if (found == m_volumes.end() || !found->second) return VolumeMissing(RJ_LOCATION, volume);
    CYmError err = ReachThroughWorker(volume, *found->second);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    return found->second->ReadStream(since);
}

CYmError K8sApp::ReadStream(const std::string& volume, const std::string& since, const std::string& earlierListing) {
    auto found = m_volumes.find(volume);
    if (found == m_volumes.end() || !found->second) return VolumeMissing(RJ_LOCATION, volume);
    CYmError err = ReachThroughWorker(volume, *found->second);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    return found->second->ReadStream(since, earlierListing);
}

CYmError K8sApp::WriteStream(const std::string& volume) {
    auto found = m_volumes.find(volume);
    if (found == m_volumes.end() || !found->second) return VolumeMissing(RJ_LOCATION, volume);
    CYmError err = ReachThroughWorker(volume, *found->second);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    return found->second->WriteStream();
}

CYmError K8sApp::ListDir(const std::string& volume, const std::string& previousList, const std::string& outputFile,
                         const std::string& deletedFile) {
    auto found = m_volumes.find(volume);
    if (found == m_volumes.end() || !found->second) return VolumeMissing(RJ_LOCATION, volume);
    K8sVol& vol = *found->second;
    // A block device has no tree: a success would leave the host's files as they were.
    if (vol.GetMountPath().empty())
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "empty path volume [%s]: a device has no listing",
                                       volume.c_str());

    const std::string listing = previousList.empty() ? outputFile : outputFile + "-temp";
    std::remove(listing.c_str());
    CYmError err = ReachThroughWorker(volume, vol);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    err = vol.ListDir(previousList, listing);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (previousList.empty()) return CYmError::Success();

    // The comparison in three tab-separated columns: only in the previous list, only in the
    // current one, in both. A listing or a result that is not whole must fail: the host
    // reads empty files as a tree whose every file was deleted.
    std::ifstream in(listing, std::ios::binary);
    if (!in)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cannot read the listing [%s] of volume [%s]",
                                       listing.c_str(), volume.c_str());
    std::ofstream out(outputFile, std::ios::binary | std::ios::trunc);
    std::ofstream deleted(deletedFile, std::ios::binary | std::ios::trunc);
    if (!out || !deleted)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cannot write the lists [%s] and [%s] of volume [%s]",
                                       outputFile.c_str(), deletedFile.c_str(), volume.c_str());
    std::string line, name;
    while (std::getline(in, line)) {
        if (line == "\t\t.") continue;
        if (line.compare(0, 2, "\t\t") == 0) {
            out << line.substr(2) << '\n';
        } else if (!line.empty() && line[0] == '\t') {
            out << line.substr(1) << '\n';
        } else if (io::kubernetes::client::commands::listedName(line, name)) {
            deleted << line << '\n';
        } else {
            // A host removes what the list names: never the folder, anything outside it,
            // or a piece of a name.
            out.close();
            deleted.close();
            std::remove(outputFile.c_str());
            std::remove(deletedFile.c_str());
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1,
                                           "the listing [%s] of volume [%s] names [%s] as deleted, no entry below "
                                           "the folder",
                                           listing.c_str(), volume.c_str(), line.c_str());
        }
    }
    const bool readWhole = in.eof() && !in.bad();
    out.close();
    deleted.close();
    if (!readWhole)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "reading the listing [%s] of volume [%s] failed",
                                       listing.c_str(), volume.c_str());
    if (out.fail() || deleted.fail())
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "writing the lists [%s] and [%s] of volume [%s] failed",
                                       outputFile.c_str(), deletedFile.c_str(), volume.c_str());
    in.close();
    std::remove(listing.c_str());
    return CYmError::Success();
}

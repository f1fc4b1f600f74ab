// Snapshots of all of an application's volumes under one name: taken consistent by hooks or
// by freezes, exported with their contents, restored into claims and deleted.

#include <algorithm>
#include <cctype>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/KubeShell.h"
#include "host/RJError.h"
#include "k8s/K8sApp.h"
#include "k8s/K8sOwnership.h"
#include "k8s/K8sWS.h"
#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/kinds/K8sKindCalls.h"
#include "k8s/utils/kinds/K8sKinds.h"
#include "k8s/utils/objects/K8sObjectsDetail.h"
#include "k8s/utils/objects/K8sPacer.h"
#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/rest/K8sListHelpers.h"
#include "k8s/utils/rest/K8sListOptions.h"
#include "kubeclient/model/Models.h"

namespace model = io::kubernetes::client::model;
namespace kinds = k8s_kinds;
using io::kubernetes::client::K8sShell;
using k8s_ownership::Holder;

namespace {

std::string SnapshotName(const std::string& key, const k8s_meta_t& snapshot) { return key + "-" + snapshot.name; }
k8s_meta_t SnapshotMeta(const std::string& key, const k8s_meta_t& snapshot) {
    return k8s_meta_t(SnapshotName(key, snapshot), "VolumeSnapshot", snapshot.ns);
}

// Keeps the first failure: later ones are consequences or come second.
void KeepFirst(CYmError& outcome, CYmError next) {
    if (!outcome.IsError() && next.IsError()) outcome = std::move(next);
}

// Runs one step, turning whatever it throws into its result, so that the steps that
// resume the application and clean up always get to run.
template <typename Step>
CYmError Guarded(Step&& step) {
    try {
        return step();
    } catch (const CYmError& thrown) {
        return thrown;
    } catch (const std::exception& e) {
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "snapshot failed: %s", e.what());
    } catch (...) {
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "snapshot failed: unknown exception");
    }
}

// A hook shell, closed whatever way the call ends.
struct ShellDeleter {
    void operator()(K8sShell* shell) const {
        if (!shell) return;
        try {
            shell->close();
        } catch (...) {
        }
        delete shell;
    }
};
using ShellPtr = std::unique_ptr<K8sShell, ShellDeleter>;

// Every "\n" ends a line, as the pre hook reads its script.
std::vector<std::string> Lines(const std::string& script) {
    std::vector<std::string> lines;
    for (size_t from = 0;;) {
        const size_t end = script.find('\n', from);
        lines.push_back(script.substr(from, end == std::string::npos ? std::string::npos : end - from));
        if (end == std::string::npos) break;
        from = end + 1;
    }
    return lines;
}

// A pre hook's shell kept for its post hook, with the volume whose container it runs in.
struct KeptShell {
    K8sVol* vol;
    ShellPtr shell;
};

// The post hook in one kept shell, line by line as the pre hook ran: the first line that
// fails ends it, and the shell is closed either way. A pre hook that ended its shell (an
// "exit" of its own, a line past the idle limit) still left behind what it did: the post
// hook then runs in a new shell in the same container.
CYmError PostHook(KeptShell kept, const k8s_meta_t& owner, const std::string& script, bool& ran) {
    ran = false;
    ShellPtr shell = std::move(kept.shell);
    if (!shell || !shell->connected()) {
        shell.reset();
        K8sShell* fresh = nullptr;
        CYmError err;
        if (kept.vol) err = Guarded([&] { return kept.vol->ExecHook(owner, "", fresh, true); });
        shell.reset(fresh);
        if (!kept.vol || err.IsError() || !shell || !shell->connected())
            return RJErrorUtil::PushErrNo(err, RJ_LOCATION, -1,
                                          "no connection, posthook [%s] did not run: the pre hook's shell is gone "
                                          "and no new one could be opened",
                                          script.c_str());
    }
    ran = true;
    for (const std::string& line : Lines(script)) {
        std::string output;
        const int code = shell->run(line, output);
        if (code != 0)
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "posthook [%s] failed with errocode:%d", script.c_str(),
                                           code);
    }
    return CYmError::Success();
}

// fsfreeze's answer to a thaw of a file system that is not frozen (the kernel's EINVAL).
bool NotFrozen(const CYmError& err) {
    return RJErrorUtil::GetErrNo(err) == 1 && err.AsString().find("Invalid argument") != std::string::npos;
}

// The longest pause between the tries of a thaw, as of the waits for pods.
constexpr uint32_t kThawPauseMs = 2000;

// The content a listed snapshot is bound to; empty while it has none.
template <typename K, typename SnapshotPtr>
std::string BoundContent(const SnapshotPtr& snapshot) {
    if constexpr (K::bound == kinds::Bound::Spec) {
        auto spec = snapshot->getSpec();
        return spec ? spec->getSnapshotContentName() : std::string();
    } else {
        auto status = snapshot->getStatus();
        return status ? status->getBoundVolumeSnapshotContentName() : std::string();
    }
}

// What each snapshot name held before a call: the uid of an earlier snapshot, empty for none.
using Before = std::vector<std::pair<k8s_meta_t, std::string>>;

// Removes what a failed call made under each name: a snapshot there before the call (an
// earlier call's good snapshot) or not made by a backup stays. An earlier snapshot that the
// call replaced (its cut deletes it first) is gone all the same, and the failure says so:
// the caller must not count on it.
void UndoCut(const Before& before, CYmError& failure) {
    std::string gone, unknown;
    for (const auto& made : before) {
        const k8s_meta_t& meta = made.first;
        const std::string& earlier = made.second;
        Holder holder = Holder::Nobody;
        std::string uid;
        const CYmError look = Guarded([&] { return k8s_ownership::HolderOf(meta, holder, &uid); });
        if (!earlier.empty() && (look.IsError() || uid != earlier)) {
            std::string& list = look.IsError() ? unknown : gone;
            list += (list.empty() ? "" : ", ") + meta.name;
        }
        if (look.IsError() || holder != Holder::Us || uid == earlier) continue;
        Guarded([&] { return K8sUtils::Delete(meta); });
    }
    if (!gone.empty())
        RJErrorUtil::PushErrNo(failure, RJ_LOCATION, -1,
                               "the earlier snapshots of that name were replaced and are gone: %s", gone.c_str());
    if (!unknown.empty())
        RJErrorUtil::PushErrNo(failure, RJ_LOCATION, -1,
                               "whether the earlier snapshots %s were replaced cannot be told", unknown.c_str());
}

using Volumes = std::map<std::string, std::shared_ptr<K8sVol>>;

// One snapshot call's state: what it started and must end, and what it made.
struct SnapshotRun {
    SnapshotRun(K8sApp& app_, Volumes& volumes_, const std::set<std::string>& unmounted_, const k8s_meta_t& snapshot_,
                const k8s_made_for_t& madeFor_, const k8s_meta_t& owner_, const std::string& prescript_,
                const std::string& postscript_, bool freeze_, bool strict_)
        : app(app_),
          volumes(volumes_),
          unmounted(unmounted_),
          snapshot(snapshot_),
          madeFor(madeFor_),
          owner(owner_),
          prescript(prescript_),
          postscript(postscript_),
          // Hooks need both scripts; a freeze is only for what hooks do not quiesce.
          hooks(!prescript_.empty() && !postscript_.empty()),
          freeze(!hooks && freeze_),
          strict(strict_) {}

    K8sApp& app;
    Volumes& volumes;
    const std::set<std::string>& unmounted;  // keys no pod of the application mounts: no hook
    const k8s_meta_t& snapshot;
    const k8s_made_for_t madeFor;
    const k8s_meta_t& owner;
    const std::string& prescript;
    const std::string& postscript;
    const bool hooks;
    const bool freeze;
    const bool strict;

    std::vector<KeptShell> shells;           // kept for the post hook, in key order
    bool workers = false;                    // freeze workers may exist
    // Keys whose file system this call froze, or may have: a freeze that ran but whose answer
    // was lost (the idle limit, a cut stream) froze all the same. Each with whether its
    // freeze answered success.
    std::map<std::string, bool> frozen;
    std::string leftFrozen;                  // what the thaws could not thaw, for the error
    std::string notRun;                      // the claims whose post hook could not run
    std::map<std::string, std::string> before;  // key -> uid of a snapshot of the name before the cut
    std::vector<std::string> cut;            // keys whose snapshot this call took

    k8s_meta_t SnapshotMeta(const std::string& key) const { return ::SnapshotMeta(key, snapshot); }
    // Freezes run where the claim is mounted with the capability fsfreeze needs.
    k8s_exec_ctx_t WorkerContext(const std::string& key) const {
        k8s_exec_ctx_t ctx;
        ctx.ns = snapshot.ns;
        ctx.pod = key + "-" + snapshot.name;
        ctx.container = K8S_WORKER_CONTAINER;
        return ctx;
    }

    CYmError Prepare() {
        if (freeze) {
            workers = true;
            CYmError err = app.CreateWorker(snapshot, K8S_VOL_MOUNT_FS, true, true);
            if (err.IsError()) return err.Push(RJ_LOCATION);
        }
        for (const auto& entry : volumes) {
            K8sVol* vol = entry.second.get();
            const k8s_pvc_t* pvc = vol ? vol->GetInfo() : nullptr;
            if (!pvc) continue;
            if (freeze) {
                if (pvc->volume_mode != "Filesystem") continue;
                CYmError err = K8sWS::FSFreezer(WorkerContext(entry.first), "/mnt/" + pvc->meta.name, "");
                // Only a freeze that answered success, or did not answer at all, may have
                // frozen; "not supported" and any other refusal did not.
                if (!err.IsError() || RJErrorUtil::GetErrNo(err) == -1) frozen[entry.first] = !err.IsError();
                if (err.IsError() && RJErrorUtil::GetErrNo(err) == 95) continue;
                if (err.IsError()) return err.Push(RJ_LOCATION);
            } else if (hooks && !unmounted.count(entry.first)) {
                K8sShell* opened = nullptr;
                CYmError err;
                try {
                    // A plain shell first, then every line typed into it: once typed, the
                    // first line too may have done what the post hook undoes, even when it
                    // fails, ends the shell or goes quiet.
                    err = vol->ExecHook(owner, "", opened, true);
                    if (!err.IsError()) err = vol->ExecHook(owner, prescript, opened, true);
                } catch (...) {
                    // A line failed: what it and those before it did (a freeze, a lock, a
                    // paused service) outlives the shell, so it too gets its post hook.
                    if (opened) shells.push_back(KeptShell{vol, ShellPtr(opened)});
                    throw;
                }
                if (err.IsError()) {
                    ShellPtr closing(opened);
                    return err.Push(RJ_LOCATION);
                }
                shells.push_back(KeptShell{vol, ShellPtr(opened)});
            }
        }
        return CYmError::Success();
    }

    CYmError Cut() {
        for (const auto& entry : volumes) {
            K8sVol* vol = entry.second.get();
            if (!vol) continue;
            const k8s_pvc_t* pvc = vol->GetInfo();
            const std::string claim = pvc ? pvc->meta.name : entry.first;
            const k8s_meta_t meta = SnapshotMeta(entry.first);
            // A snapshot of this name from an earlier call is not this call's to remove. Nor is
            // one that no backup made, or that was made for another application's snapshot,
            // this call's to replace.
            std::string uid;
            CYmError err = k8s_ownership::MayReplace(meta, false, &madeFor, &uid);
            if (err.IsError()) return err.Push(RJ_LOCATION);
            before[entry.first] = uid;
            // Only what hooks or freezes hold still waits on its cut; the rest is cut by the
            // time it is ready, which is awaited after.
            err = vol->Snapshot(meta, hooks || freeze, true, &madeFor);
            if (err.IsError()) {
                if (RJErrorUtil::GetErrNo(err) != 92) return err.Push(RJ_LOCATION);
                if (!strict) continue;
                return RJErrorUtil::PushErrNo(err, RJ_LOCATION, 92, "claim [%s] cannot be snapshotted",
                                              claim.c_str());
            }
            cut.push_back(entry.first);
        }
        return CYmError::Success();
    }

    // Thaws one file system. A thaw whose answer did not come (a refused or cut connection,
    // the idle limit) is sent again within the pods' budget; one that fsfreeze refused is
    // not. A file system found not frozen is thawed where what came before is not known (a
    // thaw sent again after one whose answer was lost, a freeze whose answer was lost); after
    // a freeze that answered, someone else thawed it, maybe before its cut, and that fails.
    CYmError Thaw(const std::string& key, const std::string& path, bool freezeAnswered) {
        int64_t budget = int64_t(k8s_config_t::pod_wait_time) * 60;
        if (budget == 0) budget = k8s_objects_detail::kPodDefaultWaitSeconds;
        k8s_wait::Pacer pacer(uint64_t(std::max<int64_t>(budget, 0)) * 1000, kThawPauseMs, __FILE__, __LINE__);
        CYmError err;
        bool first = true;
        k8s_wait::LookUntilSettled(pacer, [&](bool) {
            err = Guarded([&] { return K8sWS::FSUnFreezer(WorkerContext(key), path, ""); });
            const bool known = first && freezeAnswered;
            first = false;
            if (!err.IsError() || (NotFrozen(err) && !known)) {
                err = CYmError::Success();
                return true;
            }
            return RJErrorUtil::GetErrNo(err) != -1;
        });
        return err;
    }

    // Every kept shell gets its post hook and every frozen file system its thaw, whatever
    // fails among them: a database left locked or a file system left frozen stops the
    // application.
    CYmError Resume() {
        CYmError result;
        for (auto& kept : shells) {
            const k8s_pvc_t* pvc = kept.vol ? kept.vol->GetInfo() : nullptr;
            const std::string claim = pvc ? pvc->meta.name : std::string();
            bool ran = true;
            KeepFirst(result, Guarded([&] { return PostHook(std::move(kept), owner, postscript, ran); }));
            if (!ran) notRun += (notRun.empty() ? "" : ", ") + std::string("[") + claim + "]";
        }
        shells.clear();
        for (const auto& entry : frozen) {
            const std::string& key = entry.first;
            auto found = volumes.find(key);
            const k8s_pvc_t* pvc = found != volumes.end() && found->second ? found->second->GetInfo() : nullptr;
            if (!pvc) continue;
            // Any failed thaw of a file system this call froze is a failure, "not supported"
            // (95) too: the file system stays frozen.
            const std::string path = "/mnt/" + pvc->meta.name;
            CYmError err = Thaw(key, path, entry.second);
            if (!err.IsError()) continue;
            if (NotFrozen(err))
                RJErrorUtil::PushErrNo(err, RJ_LOCATION, RJErrorUtil::GetErrNo(err),
                                       "claim [%s] at [%s] was thawed by someone else while frozen for its snapshot, "
                                       "which may have been cut unfrozen: it is not the consistent one asked for",
                                       pvc->meta.name.c_str(), path.c_str());
            else
                leftFrozen += (leftFrozen.empty() ? "" : ", ") + std::string("claim [") + pvc->meta.name + "] at [" +
                              path + "] through pod [" + WorkerContext(key).pod + "]";
            KeepFirst(result, err.Push(RJ_LOCATION));
        }
        frozen.clear();
        if (workers) {
            KeepFirst(result, Guarded([&] { return app.DeleteWorker(snapshot, false); }));
            workers = false;
        }
        return result;
    }

    Before Names() const {
        Before names;
        for (const auto& entry : before) names.emplace_back(SnapshotMeta(entry.first), entry.second);
        return names;
    }

    // The cut fixes the point in time; the snapshot is usable only once ready, which the
    // caller awaits.
    void HandOver(k8s_snap_pending_t& pending) const {
        pending.cut.clear();
        for (const auto& key : cut) pending.cut.push_back(SnapshotMeta(key));
        pending.before = Names();
    }
};

// The claims a workload is made to have, whether or not a pod of it runs: those its pod
// template mounts, by name, and for a StatefulSet those of its claim templates, known by the
// start of their names ("<template>-<set>-") before the pod's ordinal.
struct TemplateClaims {
    std::vector<std::string> names;
    std::vector<std::string> prefixes;
    // The labels the StatefulSet controller gives every claim it makes of the set's claim
    // templates: the set's selector.
    std::map<std::string, std::string> selector;
};

// The claim templates of the StatefulSet `set` named `name`, and its selector.
void SetTemplates(const std::string& name, model::StatefulSetV1& set, TemplateClaims& claims) {
    auto spec = set.getSpec();
    if (!spec) return;
    if (auto selector = spec->getSelector()) claims.selector = selector->getMatchLabels();
    for (const auto& claim : spec->getVolumeClaimTemplates()) {
        auto meta = claim ? claim->getMetadata() : nullptr;
        if (meta) claims.prefixes.push_back(meta->getName() + "-" + name + "-");
    }
}

CYmError TemplateClaimsOf(const k8s_meta_t& app, model::PodSpecV1* podTemplate, TemplateClaims& claims) {
    if (podTemplate) {
        for (const auto& volume : podTemplate->getVolumes()) {
            auto source = volume ? volume->getPersistentVolumeClaim() : nullptr;
            if (source) claims.names.push_back(source->getClaimName());
        }
    }
    if (app.kind != kinds::StatefulSet::name) return CYmError::Success();
    auto sets = kinds::List<kinds::StatefulSet>(app.ns, ListOptions::ByName(app.name));
    if (!sets)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cannot read StatefulSet [%s] in namespace [%s]",
                                       app.name.c_str(), app.ns.c_str());
    for (const auto& set : sets->getItems())
        if (set) SetTemplates(app.name, *set, claims);
    return CYmError::Success();
}

// Whether `claim` is one of a claim template's: its start, then the pod's ordinal.
bool OfTemplate(const std::string& claim, const std::string& prefix) {
    if (claim.size() <= prefix.size() || claim.compare(0, prefix.size(), prefix) != 0) return false;
    return std::all_of(claim.begin() + prefix.size(), claim.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Whether `claim` is of the templates' shape.
bool OfTemplates(const TemplateClaims& made, const std::string& claim) {
    return std::any_of(made.prefixes.begin(), made.prefixes.end(),
                       [&](const std::string& prefix) { return OfTemplate(claim, prefix); });
}

// A claim template's claims are told by the ordinal of a pod that may be long gone, and by
// the set's selector, which the controller puts on each of them: a claim of that shape
// without it is someone else's.
bool MadeOfTemplates(const TemplateClaims& made, const std::string& claim,
                     const std::map<std::string, std::string>& labels) {
    if (made.selector.empty() || !OfTemplates(made, claim)) return false;
    return std::all_of(made.selector.begin(), made.selector.end(), [&](const auto& label) {
        auto has = labels.find(label.first);
        return has != labels.end() && has->second == label.second;
    });
}

}  // namespace

CYmError K8sApp::VolumesLoaded(const k8s_meta_t& app, const char* operation) {
    if (!m_volumes.empty()) return CYmError::Success();
    const k8s_meta_t own = m_info ? m_info->meta : app;
    if (own.kind != "PersistentVolumeClaim" && !m_namesClaims) return CYmError::Success();
    return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1,
                                   "%s [%s] in namespace [%s] has claims but none of them was found in a running pod: "
                                   "nothing to %s",
                                   own.kind.c_str(), own.name.c_str(), own.ns.c_str(), operation);
}

CYmError K8sApp::ExportedResources(std::vector<k8s_meta_t>& resources) {
    resources = m_info ? m_info->resources : std::vector<k8s_meta_t>();
    if (!m_info || !m_volumes.empty() || !m_namesClaims) return CYmError::Success();
    // Only a workload's own pod template and claim templates say which claims are its own.
    const k8s_meta_t app = m_info->meta;
    const char* const workloads[] = {kinds::Deployment::name, kinds::DeploymentConfig::name,
                                     kinds::StatefulSet::name, kinds::DaemonSet::name};
    if (std::none_of(std::begin(workloads), std::end(workloads), [&](const char* kind) { return app.kind == kind; }))
        return CYmError::Success();
    TemplateClaims named;
    CYmError err = TemplateClaimsOf(app, m_podTemplate.get(), named);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    auto claims = kinds::List<kinds::PersistentVolumeClaim>(app.ns, ListOptions());
    if (!claims)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cannot list the claims of namespace [%s]%s", app.ns.c_str(),
                                       RefusalSuffix().c_str());
    bool found = false;
    for (const auto& claim : claims->getItems()) {
        auto meta = claim ? claim->getMetadata() : nullptr;
        if (!meta) continue;
        const std::string& name = meta->getName();
        const bool byName = std::find(named.names.begin(), named.names.end(), name) != named.names.end();
        if (!byName && !MadeOfTemplates(named, name, meta->getLabels())) continue;
        AddK8sItem(k8s_meta_t(name, kinds::PersistentVolumeClaim::name, app.ns), resources);
        found = true;
    }
    // Claim templates make their claims when the set is scaled up: a set whose pods name no
    // other claim has no data to lose without them, and is exported alone.
    if (found || named.names.empty()) return CYmError::Success();
    // A set without the claims would restore a workload that names claims that are not there.
    err = VolumesLoaded(app, "export");
    if (err.IsError()) return err.Push(RJ_LOCATION);
    return CYmError::Success();
}

CYmError K8sApp::SnapShot(const k8s_meta_t& snapshot, const k8s_meta_t& app, const std::string& prescript,
                          const std::string& postscript, bool freeze, bool strict) {
    k8s_snap_pending_t pending;
    CYmError err = SnapShot(snapshot, app, prescript, postscript, freeze, strict, pending);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    err = AwaitSnapshots({pending}).front();
    if (err.IsError()) return err.Push(RJ_LOCATION);
    return CYmError::Success();
}

CYmError K8sApp::SnapShot(const k8s_meta_t& snapshot, const k8s_meta_t& app, const std::string& prescript,
                          const std::string& postscript, bool freeze, bool strict, k8s_snap_pending_t& pending) {
    pending = k8s_snap_pending_t();
    // A claim the set keeps that is bound to no volume holds nothing to cut, and a worker on it
    // would never run: a snapshot that is not strict passes it over.
    if (strict && !m_keptUnbound.empty())
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 92, "claim [%s] is not bound to a volume: it cannot be snapshotted",
                                       m_keptUnbound.front().c_str());
    if (m_volumes.empty()) {
        // Nothing cut is no snapshot of an application that has claims.
        CYmError err = VolumesLoaded(app, "snapshot");
        if (err.IsError()) return err.Push(RJ_LOCATION);
        return CYmError::Success();
    }
    // No pod of the application mounts a claim a StatefulSet keeps, nor one of a workload at
    // zero: nothing of it writes there, and there is no pod to run a hook in.
    std::set<std::string> unmounted;
    for (const auto& volume : m_volumes)
        if (volume.second && volume.second->PodName().empty()) unmounted.insert(volume.first);
    SnapshotRun run(*this, m_volumes, unmounted, snapshot, MadeFor(snapshot), app, prescript, postscript, freeze,
                    strict);
    CYmError outcome = Guarded([&] { return run.Prepare(); });
    if (!outcome.IsError()) outcome = Guarded([&] { return run.Cut(); });
    KeepFirst(outcome, run.Resume());
    // Whatever failed first, an application left quiesced must be known to whoever resumes it.
    if (!run.notRun.empty())
        RJErrorUtil::PushErrNo(outcome, RJ_LOCATION, -1, "posthook [%s] did not run for the claims %s",
                               postscript.c_str(), run.notRun.c_str());
    if (!run.leftFrozen.empty())
        RJErrorUtil::PushErrNo(outcome, RJ_LOCATION, -1, "file systems left frozen: %s", run.leftFrozen.c_str());
    if (outcome.IsError()) {
        UndoCut(run.Names(), outcome);
        return outcome.Push(RJ_LOCATION);
    }
    run.HandOver(pending);
    return CYmError::Success();
}

std::vector<CYmError> K8sApp::AwaitSnapshots(const std::vector<k8s_snap_pending_t>& pending) {
    // One wait for all: the snapshots are cut and uploaded side by side.
    std::vector<k8s_meta_t> snapshots;
    std::vector<size_t> setOf;
    for (size_t i = 0; i < pending.size(); ++i) {
        for (const k8s_meta_t& meta : pending[i].cut) {
            snapshots.push_back(meta);
            setOf.push_back(i);
        }
    }
    std::vector<CYmError> results(pending.size());
    std::vector<CYmError> ready;
    CYmError failed = Guarded([&] {
        ready = K8sUtils::WaitForReady(snapshots);
        return CYmError::Success();
    });
    for (size_t j = 0; j < snapshots.size(); ++j) {
        CYmError err = failed.IsError() ? failed : ready[j];
        if (err.IsError() && !results[setOf[j]].IsError()) results[setOf[j]] = err.Push(RJ_LOCATION);
    }
    for (size_t i = 0; i < pending.size(); ++i) {
        if (!results[i].IsError()) continue;
        UndoCut(pending[i].before, results[i]);
    }
    return results;
}

CYmError K8sApp::ExportSnaps(const k8s_meta_t& snapshot) {
    if (!m_info) m_info = std::make_shared<k8s_app_t>();
    for (const auto& entry : m_volumes) {
        const k8s_meta_t meta = SnapshotMeta(entry.first, snapshot);
        const std::string& name = meta.name;
        std::string content;
        CYmError err = kinds::Variants<kinds::VolumeSnapshots>::Apply([&](auto variant) {
            using K = typename decltype(variant)::type;
            auto list = kinds::List<K>(snapshot.ns, ListOptions::ByName(name));
            if (!list) return k8s_objects_detail::CannotTell(RJ_LOCATION, K::name, meta);
            if (list->getItems().empty() || !list->getItems().front())
                return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "App not found");
            // Only this application's snapshot of that name is its backup.
            if (auto found = list->getItems().front()->getMetadata()) {
                CYmError mark = k8s_ownership::MadeForThis(meta, found->getLabels(), found->getAnnotations(),
                                                           MadeFor(snapshot), "not exported");
                if (mark.IsError()) return mark.Push(RJ_LOCATION);
            }
            content = BoundContent<K>(list->getItems().front());
            // Without its content the snapshot's data cannot be kept beyond it.
            if (content.empty())
                return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "snapshot [%s] is not bound to a content yet",
                                               name.c_str());
            return CYmError::Success();
        });
        if (err.IsError()) return err.Push(RJ_LOCATION);
        AddK8sItem(meta, m_info->resources);
        AddK8sItem(k8s_meta_t(content, "VolumeSnapshotContent", snapshot.ns), m_info->resources);
        err = K8sUtils::Update(k8s_meta_t(content, "VolumeSnapshotContent", snapshot.ns), K8sUtils::VSC_DELETION_RETAIN);
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    return CYmError::Success();
}

CYmError K8sApp::CreateVolsFromSnapshot(const k8s_meta_t& snapshot) {
    for (const auto& entry : m_volumes) {
        if (!entry.second) continue;
        const std::string name = SnapshotName(entry.first, snapshot);
        const k8s_made_for_t madeFor = MadeFor(snapshot);
        CYmError err =
            entry.second->CreateFromSnapshot(k8s_meta_t(name, "PersistentVolumeClaim", snapshot.ns), name, &madeFor);
        // A claim whose storage cannot be snapshotted has no snapshot to restore (a snapshot
        // that is not strict skips it): the application's other claims still are.
        if (err.IsError() && RJErrorUtil::GetErrNo(err) == 92) continue;
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    return CYmError::Success();
}

CYmError K8sApp::DeleteSnapshot(const k8s_meta_t& snapshot) {
    // By what the snapshots themselves say, as the restores name their sources: what a
    // volume recorded is only its last restore's, and nothing in a later call.
    std::vector<k8s_meta_t> objects;
    CYmError err = SnapshotObjects(snapshot, objects);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    for (const auto& object : objects) {
        if (object.kind != "VolumeSnapshot") continue;
        err = K8sVol::MayDeleteSnapshot(object);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        err = k8s_ownership::DeleteOurs(object);
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    return CYmError::Success();
}

k8s_made_for_t K8sApp::MadeFor(const k8s_meta_t& snapshot) const {
    k8s_made_for_t madeFor;
    if (m_info) madeFor.app = k8s_meta_t(m_info->meta.name, m_info->meta.kind, m_info->meta.ns);
    madeFor.snapshot = snapshot.name;
    return madeFor;
}

CYmError K8sApp::SnapshotObjects(const k8s_meta_t& snapshot, std::vector<k8s_meta_t>& objects) {
    objects.clear();
    std::vector<k8s_ownership::SnapshotObject> ours;
    CYmError err = k8s_ownership::OursOfSnapshot(snapshot.ns, snapshot.name, MadeFor(snapshot).app, ours);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    // What carries no mark was made before the library marked what it makes: it goes by the
    // names of the application's claims, as it did then.
    std::vector<std::string> unmarked;
    for (const auto& object : ours)
        if (object.madeFor == k8s_ownership::MadeFor::Unmarked) unmarked.push_back(object.claim);
    std::vector<std::string> claims;
    if (!unmarked.empty()) {
        err = SnapshotClaims(snapshot, unmarked, claims);
        if (err.IsError()) return err.Push(RJ_LOCATION);
    }
    for (const auto& object : ours) {
        const bool unmarkedOfAClaim = object.madeFor == k8s_ownership::MadeFor::Unmarked &&
                                      std::find(claims.begin(), claims.end(), object.claim) != claims.end();
        if (object.madeFor == k8s_ownership::MadeFor::This || unmarkedOfAClaim) objects.push_back(object.meta);
    }
    return CYmError::Success();
}

CYmError K8sApp::SnapshotClaims(const k8s_meta_t& snapshot, const std::vector<std::string>& named,
                                std::vector<std::string>& claims) {
    claims.clear();
    for (const auto& entry : m_volumes) claims.push_back(entry.first);
    if (!claims.empty() || !m_info) return CYmError::Success();
    // Without a pod no volume is loaded, yet what earlier calls made for the claims is there
    // all the same and must not be taken for nothing.
    CYmError err = ClaimsOfTemplates(m_info->meta, m_podTemplate.get(), snapshot.ns, named, claims);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    return CYmError::Success();
}

CYmError K8sApp::ClaimsOfTemplates(const k8s_meta_t& app, model::PodSpecV1* podTemplate, const std::string& ns,
                                   const std::vector<std::string>& named, std::vector<std::string>& claims) {
    TemplateClaims made;
    CYmError err = TemplateClaimsOf(app, podTemplate, made);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    claims.insert(claims.end(), made.names.begin(), made.names.end());
    if (made.prefixes.empty()) return CYmError::Success();
    std::vector<std::string> candidates;
    for (const auto& claim : named) {
        if (OfTemplates(made, claim) && std::find(claims.begin(), claims.end(), claim) == claims.end())
            candidates.push_back(claim);
    }
    if (candidates.empty()) return CYmError::Success();
    auto live = kinds::List<kinds::PersistentVolumeClaim>(ns, ListOptions());
    if (!live)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cannot list the claims of namespace [%s]%s", ns.c_str(),
                                       RefusalSuffix().c_str());
    for (const auto& claim : candidates) {
        model::PersistentVolumeClaimV1* found = FindK8sItem(live.get(), claim);
        auto meta = found ? found->getMetadata() : nullptr;
        if (meta && MadeOfTemplates(made, claim, meta->getLabels())) claims.push_back(claim);
    }
    return CYmError::Success();
}

std::vector<std::string> K8sApp::KeptClaims(model::StatefulSetV1& set, model::PersistentVolumeClaimListV1& claims) {
    std::vector<std::string> kept;
    auto setMeta = set.getMetadata();
    if (!setMeta) return kept;
    TemplateClaims made;
    SetTemplates(setMeta->getName(), set, made);
    for (const auto& claim : claims.getItems()) {
        auto meta = claim ? claim->getMetadata() : nullptr;
        // One on its way out (released with its pod by a retention policy) is kept no longer.
        if (!meta || !meta->getDeletionTimestamp().empty()) continue;
        if (MadeOfTemplates(made, meta->getName(), meta->getLabels())) kept.push_back(meta->getName());
    }
    return kept;
}

CYmError K8sApp::ClaimsNamedBy(const k8s_meta_t& app, const std::vector<std::string>& named,
                               std::vector<std::string>& claims) {
    claims.clear();
    std::vector<std::string> its;
    if (app.kind == kinds::PersistentVolumeClaim::name) {
        its.push_back(app.name);
    } else if (app.kind == "ConsistentVolumeGroup") {
        // A group is its claims' label.
        auto labelled = kinds::List<kinds::PersistentVolumeClaim>(app.ns, ListOptions::ByLabels(app.kind + "=" + app.name));
        if (!labelled)
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cannot list the claims of group [%s] in namespace [%s]%s",
                                           app.name.c_str(), app.ns.c_str(), RefusalSuffix().c_str());
        for (const auto& claim : labelled->getItems())
            if (claim && claim->getMetadata()) its.push_back(claim->getMetadata()->getName());
    } else {
        std::shared_ptr<model::PodSpecV1> podTemplate;
        bool present = false;
        CYmError err = PodTemplateOf(app, podTemplate, present);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        if (present) {
            err = ClaimsOfTemplates(app, podTemplate.get(), app.ns, named, its);
            if (err.IsError()) return err.Push(RJ_LOCATION);
        }
    }
    for (const auto& claim : named)
        if (std::find(its.begin(), its.end(), claim) != its.end()) claims.push_back(claim);
    return CYmError::Success();
}

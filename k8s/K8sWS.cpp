#include "k8s/K8sWS.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "client/KubeCopy.h"
#include "client/KubeExec.h"
#include "client/KubeShell.h"
#include "client/PodCommands.h"
#include "k8s/utils/kinds/K8sKindCalls.h"
#include "k8s/utils/objects/K8sObjectsDetail.h"
#include "k8s/utils/objects/K8sPacer.h"
#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/rest/K8sListOptions.h"

using io::kubernetes::client::K8sExec;
using io::kubernetes::client::K8sReader;
using io::kubernetes::client::K8sShell;
using io::kubernetes::client::K8sWriter;
using io::kubernetes::client::K8sWSListener;
namespace commands = io::kubernetes::client::commands;

namespace {

// The longest pause of the wait for a stream's pod, as of the readiness wait of pods.
constexpr uint32_t kStreamPauseMs = 2000;

using ApiClientPtr = std::shared_ptr<io::kubernetes::client::api::ApiClient>;

// The client of the connection in use; empty before any connection.
ApiClientPtr ConnectedClient() {
    auto bundle = k8sclient::Current();
    return bundle ? bundle->api_client : nullptr;
}

CYmError NotConnected(const RJCodeLocation& location) {
    return RJErrorUtil::ErrorErrNo(location, -1, "not connected to a cluster");
}

std::string KindName(k8s_vol_mount_t kind) {
    return "unsupported volume kind " + std::to_string(static_cast<int>(kind));
}

// How long a stream may go without a byte either way before it is given up (zero: never).
std::chrono::milliseconds IdleLimit() {
    return std::chrono::seconds(k8s_config_t::idle_timeout > 0 ? k8s_config_t::idle_timeout : 0);
}

bool Supported(k8s_vol_mount_t kind) { return kind == K8S_VOL_MOUNT_BLOCK || kind == K8S_VOL_MOUNT_FS; }

// Whether the container that a command of `ctx` runs in (the named one, else the pod's first)
// is running.
bool ContainerRuns(const io::kubernetes::client::model::PodV1& pod, const std::string& container) {
    std::string name = container;
    auto spec = pod.getSpec();
    if (name.empty() && spec && !spec->getContainers().empty() && spec->getContainers().front())
        name = spec->getContainers().front()->getName();
    auto status = pod.getStatus();
    if (!status) return false;
    for (const auto& s : status->getContainerStatuses()) {
        if (!s || s->getName() != name) continue;
        const web::json::value state = s->getState();
        return state.is_object() && state.has_field("running");
    }
    return false;
}

// A stream starts once its pod's container runs: started before, its command would fail. The
// pod is looked at first, so a running pod costs no pause; one that is not there or has ended
// is left to the command to report. Within the pods' budget, as their readiness wait.
CYmError AwaitContainer(const k8s_exec_ctx_t& ctx) {
    int64_t budget = int64_t(k8s_config_t::pod_wait_time) * 60;
    if (budget == 0) budget = k8s_objects_detail::kPodDefaultWaitSeconds;
    if (budget < 0) return CYmError::Success();
    CYmError result;
    const k8s_meta_t meta(ctx.pod, "Pod", ctx.ns);
    k8s_wait::Pacer pacer(uint64_t(budget) * 1000, kStreamPauseMs, __FILE__, __LINE__);
    k8s_wait::LookUntilSettled(pacer, [&](bool last) {
        auto pods = k8s_kinds::List<k8s_kinds::Pod>(ctx.ns, ListOptions::ByName(ctx.pod));
        if (!pods || pods->getItems().empty() || !pods->getItems().front()) return true;
        const auto& pod = *pods->getItems().front();
        auto status = pod.getStatus();
        const std::string phase = status ? status->getPhase() : std::string();
        if (phase == "Succeeded" || phase == "Failed" || ContainerRuns(pod, ctx.container)) return true;
        if (!last) return false;
        std::string condition;
        if (status && !status->getConditions().empty() && status->getConditions().back())
            condition = k8s_objects_detail::JsonText(*status->getConditions().back());
        result = k8s_objects_detail::TimedOutSayingWhy("Pod", meta, condition);
        return true;
    });
    return result;
}

CYmError Freezer(const k8s_exec_ctx_t& ctx, std::vector<std::string> command) {
    std::string ignored;
    return K8sWS::ExecCmd(ctx, command, ignored);
}

}  // namespace

CYmError K8sWS::ExecCmd(const k8s_exec_ctx_t& ctx, std::vector<std::string>& command, std::string& output) {
    const ApiClientPtr client = ConnectedClient();
    if (!client) return NotConnected(RJ_LOCATION);
    try {
        auto listener = std::make_shared<K8sWSListener>();
        {
            K8sExec exec(client, listener);
            exec.setIdleLimit(IdleLimit());
            exec.exec(ctx.ns, ctx.pod, command, ctx.container, false, false);
        }
        output = listener->resp();
        // A connection that ended without the command's status leaves -1: never a success.
        const int code = listener->err_code();
        if (code == 0) return CYmError::Success();
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, code, "Exec failed on server: %s", output.c_str());
    } catch (const std::exception& e) {
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Exec failed with unhandled exception: %s", e.what());
    }
}

CYmError K8sWS::Shell(const k8s_exec_ctx_t& ctx, const std::string& firstLine, std::string& output,
                      K8sShell*& shell) {
    const ApiClientPtr client = ConnectedClient();
    if (!client) return NotConnected(RJ_LOCATION);
    try {
        auto opened = std::make_unique<K8sShell>(client, ctx.ns, ctx.pod, ctx.container, firstLine, IdleLimit());
        K8sWSListener* listener = opened->getListener();
        output = listener->resp();
        const int code = listener->err_code();
        if (code == 0) {
            shell = opened.release();
            return CYmError::Success();
        }
        // Above 0 the line failed; -1: the shell or its connection ended without a status,
        // and a shell that is gone runs no further line.
        const std::string why = output.empty() ? listener->failureText() : output;
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Shell error: %s", why.c_str());
    } catch (const std::exception& e) {
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Connection failed with unhandled exception: %s", e.what());
    }
}

CYmError K8sWS::VolReader(const k8s_exec_ctx_t& ctx, const std::string& path, k8s_vol_mount_t kind,
                          const std::string& since, K8sReader*& reader, const std::string& listing) {
    // The time reaches the pod as an argument, but only digits are a time: nothing else
    // is started for anything else.
    if (!since.empty() && !commands::isEpochSeconds(since))
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "invalid since time [%s]: seconds since the epoch expected",
                                       since.c_str());
    // A tree's read from a time still to come would leave out what changes until then.
    const uint64_t ahead =
        kind == K8S_VOL_MOUNT_BLOCK ? 0 : commands::secondsAhead(since, static_cast<uint64_t>(std::time(nullptr)));
    if (ahead)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22,
                                       "invalid since time [%s]: it lies %llu s ahead of this host's clock, and a "
                                       "read from then would leave out what changes until then",
                                       since.c_str(), static_cast<unsigned long long>(ahead));
    const ApiClientPtr client = ConnectedClient();
    if (!client) return NotConnected(RJ_LOCATION);
    try {
        if (!Supported(kind)) throw std::invalid_argument(KindName(kind));
        CYmError err = AwaitContainer(ctx);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        auto started = std::make_unique<K8sReader>(client);
        started->setIdleLimit(IdleLimit());
        if (kind == K8S_VOL_MOUNT_BLOCK)
            started->copyDeviceFromPod(ctx.ns, ctx.pod, ctx.container, path);
        else
            started->copyDirectoryFromPod(ctx.ns, ctx.pod, ctx.container, path, since, listing);
        // The stream has started once the command wrote its first byte, or ended well
        // without writing any; error output alone is no start (a tar that cannot enter its
        // folder says so before it fails). The stream tells when; a pod that stays silent is
        // given up at the idle limit, which ends the connection.
        auto* stream = started->stream();
        stream->waitForStart();
        if (stream->bytesReceived.load() == 0 && !stream->succeeded()) {
            const std::string why = stream->failureText();
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Exec error: %s", why.c_str());
        }
        reader = started.release();
        return CYmError::Success();
    } catch (const std::exception& e) {
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Exec failed with unhandled exception: %s", e.what());
    }
}

CYmError K8sWS::VolWriter(const k8s_exec_ctx_t& ctx, const std::string& path, k8s_vol_mount_t kind,
                          K8sWriter*& writer) {
    const ApiClientPtr client = ConnectedClient();
    if (!client) return NotConnected(RJ_LOCATION);
    try {
        if (!Supported(kind)) throw std::invalid_argument(KindName(kind));
        CYmError err = AwaitContainer(ctx);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        auto started = std::make_unique<K8sWriter>(client);
        started->setIdleLimit(IdleLimit());
        if (kind == K8S_VOL_MOUNT_BLOCK)
            // A device path that holds no device would take the bytes as a file in the
            // container's own layer, and the restore would pass.
            started->copyBlockDeviceToPod(ctx.ns, ctx.pod, ctx.container, path);
        else
            started->copyDirectoryToPod(ctx.ns, ctx.pod, ctx.container, path);
        writer = started.release();
        return CYmError::Success();
    } catch (const std::exception& e) {
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Exec failed with unhandled exception: %s", e.what());
    }
}

CYmError K8sWS::FSFreezer(const k8s_exec_ctx_t& ctx, const std::string& mountPath, const std::string& command) {
    return Freezer(ctx, command.empty() ? commands::freeze(mountPath)
                                        : std::vector<std::string>{"sh", "-c", command});
}

CYmError K8sWS::FSUnFreezer(const k8s_exec_ctx_t& ctx, const std::string& mountPath, const std::string& command) {
    return Freezer(ctx, command.empty() ? commands::unfreeze(mountPath)
                                        : std::vector<std::string>{"sh", "-c", command});
}

CYmError K8sWS::ListDir(const k8s_exec_ctx_t& ctx, const std::string& directory, const std::string& previousList,
                        const std::string& outputFile, std::string* kept) {
    const ApiClientPtr client = ConnectedClient();
    if (!client) return NotConnected(RJ_LOCATION);
    try {
        const int status =
            K8sReader::listDirectoryFromPod(client, ctx.ns, ctx.pod, ctx.container, directory, previousList,
                                            outputFile, IdleLimit(), kept);
        if (status == 0) return CYmError::Success();
        // A missing listing must not pass for an empty tree: to an incremental backup that
        // reads as every file deleted.
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, status, "Listing of [%s] failed with status %d",
                                       directory.c_str(), status);
    } catch (const std::exception& e) {
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Exec failed with unhandled exception: %s", e.what());
    }
}

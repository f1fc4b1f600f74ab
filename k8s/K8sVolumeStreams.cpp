// K8sVol: data streams, hooks, freezes and listings, through the pod command runner.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "client/KubeCopy.h"
#include "client/KubeExec.h"
#include "client/KubeShell.h"
#include "client/PodCommands.h"
#include "host/TqDebug.h"
#include "k8s/K8sOwnership.h"
#include "k8s/K8sVolume.h"
#include "k8s/K8sWS.h"

using io::kubernetes::client::K8sExec;
using io::kubernetes::client::K8sReader;
using io::kubernetes::client::K8sShell;
using io::kubernetes::client::K8sWriter;

namespace {

// A stream that stopped before its end: a read closed before the caller took all of it (of an
// archive, up to its end-of-archive blocks), or a tree write whose archive came without its end. The library's own answer, apart from any a
// command or connection gives.
constexpr int kClosedBeforeItsEnd = ECANCELED;
// A device write that was given no byte.
constexpr int kNothingWritten = ENODATA;

CYmError NotOpen(const RJCodeLocation& location) {
    return RJErrorUtil::ErrorErrNo(location, -1, "volume is not open");
}

// Every command goes to the container that mounts or attaches the claim: in a pod of several
// the API server refuses one that names none, and any other would not see the volume. A
// record made without a container names none.
k8s_exec_ctx_t Context(const std::string& ns, const k8s_vol_t& vol) {
    k8s_exec_ctx_t ctx;
    ctx.ns = ns;
    ctx.pod = vol.pod;
    ctx.container = vol.container;
    return ctx;
}

// A pod that mounts the claim only through sub-paths shows each container a folder of it: a
// read, listing or write there would pass a part for the whole.
CYmError OnlyAPart(const RJCodeLocation& location, const k8s_vol_t& vol, const char* what) {
    return RJErrorUtil::ErrorErrNo(location, -1,
                                   "claim [%s] is mounted in pod [%s] only through sub-paths (container [%s] has a "
                                   "part of it at %s): no %s of the whole claim",
                                   vol.pvc.meta.name.c_str(), vol.pod.c_str(), vol.container.c_str(),
                                   vol.mount_path.c_str(), what);
}

// A read since a time (a proper one) of a tree takes what changed against an earlier listing.
bool ComparesWithAListing(const k8s_vol_t& vol, const std::string& since) {
    return vol.mount_type != K8S_VOL_MOUNT_BLOCK && io::kubernetes::client::commands::isEpochSeconds(since);
}

// Whether a worker's listing is compared again for such a read: not for a time still to come,
// which the read refuses before any command of its own runs.
bool ComparesInAWorker(const k8s_vol_t& vol, const std::string& since) {
    return ComparesWithAListing(vol, since) &&
           io::kubernetes::client::commands::secondsAhead(since, static_cast<uint64_t>(std::time(nullptr))) == 0;
}

// The first failure of a step and of the removal of its worker: the step's, with a note of
// the worker left; the removal's when the step succeeded.
CYmError WithWorkerRemoved(CYmError result, CYmError removed) {
    if (!removed.IsError()) return result;
    if (!result.IsError()) return removed;
    return RJErrorUtil::PushErrNo(result, RJ_LOCATION, RJErrorUtil::GetErrNo(result), "and %s",
                                  removed.AsString().c_str());
}

// errno 95: the file system cannot be frozen (or the command says so); the snapshot goes on.
CYmError NotSupportedIsSuccess(CYmError result) {
    if (result.IsError() && RJErrorUtil::GetErrNo(result) == 95) return CYmError::Success();
    return result;
}

}  // namespace

CYmError K8sVol::ReadStream(const std::string& since) {
    if (!m_vol) return NotOpen(RJ_LOCATION);
    // A worker made for this read keeps no listing: the comparison this volume made last is
    // made again in it. Without one the read could only take whatever listing it found.
    if (!m_worker.name.empty() && ComparesInAWorker(*m_vol, since)) {
        CYmError err;
        if (!m_earlierListing.empty())
            err = CompareAgain(m_earlierListing);
        else if (m_vol->compared)
            err = RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1,
                                          "no earlier listing of claim [%s] for a read since [%s]: its last listing "
                                          "against an earlier listing through this volume failed; list it again, "
                                          "or name that listing",
                                          m_vol->pvc.meta.name.c_str(), since.c_str());
        else
            err = RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1,
                                          "no earlier listing of claim [%s] for a read since [%s]: no pod of its "
                                          "application mounts it, and the worker made to reach it for this read "
                                          "keeps none; name the earlier listing, or list against it through this "
                                          "volume first",
                                          m_vol->pvc.meta.name.c_str(), since.c_str());
        if (err.IsError()) return WithWorkerRemoved(err, DropWorker());
        return ReadSince(since, m_vol->listing);
    }
    // A handle that made a comparison reads against the listing that comparison kept, its
    // chain's own. One whose comparison failed kept none: another chain's listing, or one kept
    // long ago, would leave out what is new against its own, so the read fails. Through a
    // handle that made none (a host restarted or upgraded between its listing and its read,
    // or one that opens the application for each step) the read takes the newest listing the
    // pod keeps, the one the latest comparison of the volume left, and fails only when the
    // pod keeps none. A since time that is no time fails as such, further on.
    std::string listing = m_vol->listing;
    if (ComparesWithAListing(*m_vol, since) && listing.empty()) {
        if (m_vol->compared)
            return WithWorkerRemoved(
                RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1,
                                        "no earlier listing of claim [%s] for a read since [%s]: its last listing "
                                        "against an earlier listing through this volume failed; list it again, or "
                                        "name that listing",
                                        m_vol->pvc.meta.name.c_str(), since.c_str()),
                DropWorker());
        listing = io::kubernetes::client::commands::kNewestListing;
    }
    return ReadSince(since, listing);
}

CYmError K8sVol::ReadStream(const std::string& since, const std::string& earlierListing) {
    if (!m_vol) return NotOpen(RJ_LOCATION);
    std::string listing;
    if (ComparesWithAListing(*m_vol, since)) {
        try {
            listing = K8sReader::keptListingName(earlierListing);
        } catch (const std::exception& e) {
            return WithWorkerRemoved(RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "no earlier listing of claim [%s]: %s",
                                                             m_vol->pvc.meta.name.c_str(), e.what()),
                                     DropWorker());
        }
        // A worker made for this read keeps no listing until it is compared there.
        if (!m_worker.name.empty() && ComparesInAWorker(*m_vol, since)) {
            CYmError err = CompareAgain(earlierListing);
            if (err.IsError()) return WithWorkerRemoved(err, DropWorker());
        }
    }
    return ReadSince(since, listing);
}

CYmError K8sVol::ReadSince(const std::string& since, const std::string& listing) {
    const k8s_vol_t& vol = *m_vol;
    if (vol.mount_type != K8S_VOL_MOUNT_BLOCK && vol.sub_path_only) return OnlyAPart(RJ_LOCATION, vol, "read");
    const std::string& source = vol.mount_type == K8S_VOL_MOUNT_BLOCK ? vol.device_path : vol.mount_path;
    if (source.empty())
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "empty path volume [%s]", vol.pvc.meta.name.c_str());
    K8sReader* reader = nullptr;
    CYmError result =
        K8sWS::VolReader(Context(vol.pvc.meta.ns, vol), source, vol.mount_type, since, reader, listing);
    if (result.IsError()) return WithWorkerRemoved(result.Push(RJ_LOCATION), DropWorker());
    m_vol->exec.reset(reader);
    m_writing = false;
    return CYmError::Success();
}

CYmError K8sVol::WriteStream() {
    if (!m_vol) return NotOpen(RJ_LOCATION);
    const k8s_vol_t& vol = *m_vol;
    // Where the record's pod has the volume, in the container that has it: a worker's
    // /dev/<claim> or /mnt/<claim>, an application's own device or mount path. Anywhere
    // else the data would land in the container's own layer. A tree goes where the whole
    // claim is mounted writable.
    const bool block = vol.mount_type == K8S_VOL_MOUNT_BLOCK;
    if (!block && vol.sub_path_only) return OnlyAPart(RJ_LOCATION, vol, "write");
    const std::string& target = block ? vol.device_path : vol.write_path;
    if (target.empty() && !block && !vol.mount_path.empty())
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1,
                                       "claim [%s] is mounted in pod [%s] only read-only: nothing can be written to it",
                                       vol.pvc.meta.name.c_str(), vol.pod.c_str());
    if (target.empty())
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "empty path volume [%s]", vol.pvc.meta.name.c_str());
    k8s_exec_ctx_t ctx = Context(vol.pvc.meta.ns, vol);
    if (!block) ctx.container = vol.write_container;
    K8sWriter* writer = nullptr;
    CYmError result = K8sWS::VolWriter(ctx, target, vol.mount_type, writer);
    if (result.IsError()) return WithWorkerRemoved(result.Push(RJ_LOCATION), DropWorker());
    m_vol->exec.reset(writer);
    m_writing = true;
    return CYmError::Success();
}

std::ios* K8sVol::getStream() {
    if (!m_vol || !m_vol->exec) return nullptr;
    if (m_writing) {
        auto* writer = dynamic_cast<K8sWriter*>(m_vol->exec.get());
        return writer ? writer->getStream() : nullptr;
    }
    auto* reader = dynamic_cast<K8sReader*>(m_vol->exec.get());
    return reader ? reader->stream()->getStream() : nullptr;
}

K8sExec* K8sVol::getWriter() { return m_vol ? m_vol->exec.get() : nullptr; }

bool K8sVol::CheckStream() {
    if (!m_vol || !m_vol->exec) return false;
    // 0 while data flows or after a successful end; a failure status or a connection lost
    // without one is not 0.
    return m_vol->exec->getListener()->err_code() == 0;
}

CYmError K8sVol::closeStream() {
    // A worker made for the stream goes with it, whatever the stream's end.
    CYmError result = CloseCurrent();
    return WithWorkerRemoved(result, DropWorker());
}

CYmError K8sVol::CloseCurrent() {
    if (!m_vol || !m_vol->exec) return CYmError::Success();
    const std::string& claim = m_vol->pvc.meta.name;
    if (m_writing) {
        auto* writer = dynamic_cast<K8sWriter*>(m_vol->exec.get());
        if (!writer) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "no write stream on volume [%s]", claim.c_str());
        // Ends the input and waits for the command's own end, devices too: the last blocks
        // and the flush of dd must be on disk before the caller goes on.
        const int status = writer->close();
        if (status != 0) {
            const std::string why = writer->failure();
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, status, "write stream of volume [%s] failed: %s",
                                           claim.c_str(), why.c_str());
        }
        // tar ends with success when its input stops right after a whole member: only the
        // archive's own end says that the caller gave all of it.
        if (const auto* archive = writer->archive()) {
            if (archive->ended()) return CYmError::Success();
            return RJErrorUtil::ErrorErrNo(
                RJ_LOCATION, kClosedBeforeItsEnd,
                "write stream of volume [%s] failed: the archive ended after %llu bytes without its end-of-archive "
                "blocks; the volume holds only part of it",
                claim.c_str(), static_cast<unsigned long long>(archive->walked()));
        }
        uint64_t sent = 0;
        for (size_t n : writer->frameSizes()) sent += n;
        if (sent == 0)
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, kNothingWritten,
                                           "write stream of volume [%s] failed: nothing written", claim.c_str());
        return CYmError::Success();
    }
    K8sExec* reader = m_vol->exec.get();
    // Whether a stream left part-way had ended by then (an archive small enough to wait
    // whole) or not is chance: either way the caller lacks what it did not read.
    auto* stream = dynamic_cast<K8sReader*>(reader);
    // A caller that parses the archive stops after its end blocks and leaves the zeros that
    // pad tar's last record: it has taken it all.
    const bool whole = !stream || stream->stream()->readToEnd() || stream->stream()->finishedArchive();
    reader->close();
    reader->waitforclose();
    auto* listener = reader->getListener();
    if (!whole) {
        const std::string why = listener->statusReceived() && !listener->succeeded() ? ": " + listener->failureText()
                                                                                      : std::string();
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, kClosedBeforeItsEnd,
                                       "read stream of volume [%s] was closed before its end%s", claim.c_str(),
                                       why.c_str());
    }
    if (listener->succeeded()) {
        // What tar says of a successful read: the entries that went between the listing and
        // the archive, which it therefore lacks.
        const std::string notes = listener->errorOutput();
        if (m_vol->mount_type != K8S_VOL_MOUNT_BLOCK && !notes.empty()) {
            TqDebug log(nullptr);
            log.DebugLvl("K8sVol::read", 0, "read stream of volume [%s] lacks what went during the read: %s",
                         claim.c_str(), notes.c_str());
        }
        return CYmError::Success();
    }
    const int status = listener->exitStatus() > 0 ? listener->exitStatus() : -1;
    const std::string why = listener->failureText();
    return RJErrorUtil::ErrorErrNo(RJ_LOCATION, status, "read stream of volume [%s] failed: %s", claim.c_str(),
                                   why.c_str());
}

CYmError K8sVol::ExecHook(const k8s_meta_t& /*app*/, const std::string& script, K8sShell*& shell, bool open) {
    if (!m_vol) return NotOpen(RJ_LOCATION);
    if (!shell && !open) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "no shell to run the hook in");
    const k8s_exec_ctx_t ctx = Context(m_vol->pvc.meta.ns, *m_vol);
    // Every "\n" ends a line: a script ending with one has an empty last line, and an
    // empty script is one empty line.
    std::vector<std::string> lines;
    for (size_t from = 0;;) {
        size_t end = script.find('\n', from);
        lines.push_back(script.substr(from, end == std::string::npos ? std::string::npos : end - from));
        if (end == std::string::npos) break;
        from = end + 1;
    }
    for (const std::string& line : lines) {
        if (open && !shell) {
            std::string output;
            CYmError result = K8sWS::Shell(ctx, line, output, shell);
            if (result.IsError()) return result.Push(RJ_LOCATION);
            continue;
        }
        std::string output;
        int code;
        try {
            code = shell->run(line, output);
        } catch (const std::exception& e) {
            code = -1;
            output = e.what();
        }
        if (code != 0)
            throw RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "hook [%s] failed with errocode:%d description:%s",
                                          line.c_str(), code, output.c_str());
    }
    return CYmError::Success();
}

CYmError K8sVol::Freeze(const k8s_meta_t& meta, const std::string& command) {
    if (!m_vol) return NotOpen(RJ_LOCATION);
    return NotSupportedIsSuccess(K8sWS::FSFreezer(Context(meta.ns, *m_vol), m_vol->mount_path, command));
}

CYmError K8sVol::Unfreeze(const k8s_meta_t& meta, const std::string& command) {
    if (!m_vol) return NotOpen(RJ_LOCATION);
    return NotSupportedIsSuccess(K8sWS::FSUnFreezer(Context(meta.ns, *m_vol), m_vol->mount_path, command));
}

CYmError K8sVol::ListDir(const std::string& previousList, const std::string& outputFile) {
    if (!m_vol) return NotOpen(RJ_LOCATION);
    if (m_vol->mount_type != K8S_VOL_MOUNT_BLOCK && m_vol->sub_path_only)
        return OnlyAPart(RJ_LOCATION, *m_vol, "listing");
    // Without a mount path the command would list whatever folder the container starts in.
    if (m_vol->mount_path.empty())
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "empty path volume [%s]: a device has no listing",
                                       m_vol->pvc.meta.name.c_str());
    // A comparison's kept listing is what this volume's next read of what changed takes; one
    // that failed leaves none, so that such a read fails rather than take an older one.
    std::string kept;
    CYmError result =
        K8sWS::ListDir(Context(m_vol->pvc.meta.ns, *m_vol), m_vol->mount_path, previousList, outputFile, &kept);
    if (!previousList.empty()) {
        m_vol->listing = result.IsError() ? std::string() : kept;
        m_vol->compared = true;
        m_earlierListing = result.IsError() ? std::string() : previousList;
    }
    if (result.IsError()) result.Push(RJ_LOCATION);
    // A worker made for the listing goes once it has ended.
    return WithWorkerRemoved(result, DropWorker());
}

std::string K8sVol::PodName() { return m_vol ? m_vol->pod : std::string(); }

void K8sVol::UseWorker(const k8s_meta_t& worker) {
    if (!m_vol) return;
    m_worker = worker;
    m_vol->pod = worker.name;
    m_vol->container = K8S_WORKER_CONTAINER;
    m_vol->write_container = K8S_WORKER_CONTAINER;
}

CYmError K8sVol::CompareAgain(const std::string& earlierListing) {
    // The comparison's result is not this read's: it goes to a file of its own beside the
    // earlier listing, removed once the worker keeps the listing.
    std::string name = earlierListing + ".again.XXXXXX";
    std::vector<char> path(name.begin(), name.end());
    path.push_back('\0');
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "no earlier listing of claim [%s] in its worker: [%s]: %s",
                                       m_vol->pvc.meta.name.c_str(), name.c_str(), std::strerror(err));
    }
    ::close(fd);
    std::string kept;
    CYmError result = K8sWS::ListDir(Context(m_vol->pvc.meta.ns, *m_vol), m_vol->mount_path, earlierListing,
                                     path.data(), &kept);
    std::remove(path.data());
    if (result.IsError())
        return RJErrorUtil::PushErrNo(result, RJ_LOCATION, RJErrorUtil::GetErrNo(result),
                                      "the earlier listing of claim [%s] could not be compared in its worker [%s]",
                                      m_vol->pvc.meta.name.c_str(), m_vol->pod.c_str());
    m_vol->listing = kept;
    return CYmError::Success();
}

CYmError K8sVol::DropWorker() {
    if (m_worker.name.empty()) return CYmError::Success();
    const k8s_meta_t worker = m_worker;
    m_worker = k8s_meta_t();
    if (m_vol) {
        m_vol->pod.clear();
        m_vol->container.clear();
        m_vol->write_container.clear();
    }
    CYmError err = k8s_ownership::DeleteOurs(worker);
    if (err.IsError())
        return RJErrorUtil::PushErrNo(err, RJ_LOCATION, RJErrorUtil::GetErrNo(err),
                                      "the worker pod [%s] in namespace [%s] made to reach a claim is left",
                                      worker.name.c_str(), worker.ns.c_str());
    return CYmError::Success();
}

// Moving data out of and into pods: file, directory tree (tar, full or incremental) and
// block device (raw bytes) streams, listings, and the writer that feeds a command's input.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/Export.h"
#include "client/KubeExec.h"
#include "client/StreamPipe.h"
#include "client/TarWalk.h"

namespace io {
namespace kubernetes {
namespace client {

// Passes a command's standard output into an input stream for the caller. The stream
// ends cleanly only when the command ended with status "Success"; a failure status or a
// connection that ends without one makes the stream fail (badbit, or the exception when
// the caller asked for exceptions) after the last byte that arrived. While the caller
// reads slowly, at most the high-water mark of data waits here: beyond it the connection
// is held back. A caller that takes nothing for the idle limit fails the stream too, and
// the connection is given up.
class NQ_EXPORT K8sReaderStream : public K8sWSListener {
public:
    static constexpr size_t kDefaultHighWaterMark = 8 * 1024 * 1024;

    explicit K8sReaderStream(size_t highWaterMark = kDefaultHighWaterMark);
    ~K8sReaderStream() override;

    // Output messages go to the caller's stream whole, channel byte and all, as the buffer
    // the websocket read them into; the stream skips that byte.
    bool takeMessage(std::string& message) override;
    void handleMessage(const char* data, size_t size) override;
    void bytesMessage(const char* data, size_t size) override;
    void close(int status, const std::string& reason, const std::error_code& error) override;
    void stop() override;

    // Returns once the stream has started: its first byte of output arrived, the command's
    // status arrived (a clean end or a failure) or the connection closed (also when it was
    // given up at the idle limit). Error output alone is no start.
    void waitForStart();
    // Whether the caller has taken the whole stream: no byte is left to read and the output
    // has ended, cleanly or not. Waits while there is neither more data nor the end (at most
    // the idle limit); asked from the reading side, once the caller has stopped reading.
    bool readToEnd();
    // The stream is a tar archive: what the caller takes of it is followed through its
    // members' headers.
    void followArchive();
    // Whether a caller that stopped early has all of the archive: every byte up to and
    // including its end-of-archive blocks, and after them only the zeros that pad tar's last
    // record, which this reads to the stream's end (a failed end counts as the end, as in
    // readToEnd). False for a stream that is not followed as an archive.
    bool finishedArchive();

    Concurrency::streams::async_istream<char>* getStream() { return readerSide.get(); }
    BytePipe& buffer() { return *streamBuffer; }

    std::atomic<uint64_t> bytesReceived{0};

private:
    // Hands a piece (channel byte first) to the caller, waiting for room.
    void pass(std::string&& piece);
    bool startedOrEnded() const;
    // Wakes waitForStart; called after the news it looks for was recorded.
    void signalStart();

    std::shared_ptr<BytePipe> streamBuffer;
    std::unique_ptr<PodInputStream> readerSide;
    std::unique_ptr<TarWalk> m_archive;
    std::mutex m_startLock;
    std::condition_variable m_startChanged;
};

// Writes a command's standard output into a local file.
class NQ_EXPORT K8sCopyWebSocket : public K8sWSListener {
public:
    // Creates or truncates the file; throws std::runtime_error when that fails.
    explicit K8sCopyWebSocket(const std::string& localPath);
    ~K8sCopyWebSocket() override;

    void bytesMessage(const char* data, size_t size) override;
    void close(int status, const std::string& reason, const std::error_code& error) override;
    // True when the command succeeded and every byte reached the file.
    bool complete() const { return succeeded() && !writeFailed.load(); }

private:
    std::string localPath;
    std::ofstream file;
    std::atomic<bool> writeFailed{false};
};

// Reads data out of a pod. The member operations start the command and return the stream
// at once; the data then arrives while the caller reads. A read that waits the idle limit
// (setIdleLimit) for data fails the stream with a text naming the pod and the command.
class NQ_EXPORT K8sReader : public K8sExec {
public:
    explicit K8sReader(std::shared_ptr<api::ApiClient> client,
                       size_t highWaterMark = K8sReaderStream::kDefaultHighWaterMark);
    ~K8sReader() override;

    Concurrency::streams::async_istream<char>* copyFileFromPod(const std::string& ns, const std::string& pod,
                                                               const std::string& container, const std::string& path);
    // A tar stream of the tree under directory. With an after date (seconds since the
    // epoch, digits only, not ahead of the caller's clock; std::invalid_argument otherwise):
    // one archive of the entries that are new against the earlier listing that a comparison
    // of listDirectoryFromPod kept under the name `listing` (required then; keptListingName),
    // those changed since that time and those the comparison named as replacing a folder.
    // The pod's clock is read first, by a command of its own, and the caller's after it
    // answered: the threshold then goes back by at least as much as the pod is behind.
    Concurrency::streams::async_istream<char>* copyDirectoryFromPod(const std::string& ns, const std::string& pod,
                                                                    const std::string& container,
                                                                    const std::string& directory,
                                                                    const std::string& afterDate,
                                                                    const std::string& listing = "");
    Concurrency::streams::async_istream<char>* copyDeviceFromPod(const std::string& ns, const std::string& pod,
                                                                 const std::string& container,
                                                                 const std::string& device);

    K8sReaderStream* stream() { return static_cast<K8sReaderStream*>(listener.get()); }

    // The clock that after dates are times of (seconds since the epoch): this host's unless
    // set, as when the caller's times come from another machine.
    void setCallerClock(std::function<uint64_t()> clock) { m_callerClock = std::move(clock); }

    // Blocking copies into a local file, removed unless the command succeeded; each returns
    // 0 on success, else the command's exit status, or -1 when its result is unknown (also
    // when the stream was given up at the idle limit).
    static int copyFileFromPod(std::shared_ptr<api::ApiClient> client, const std::string& ns, const std::string& pod,
                               const std::string& container, const std::string& remotePath,
                               const std::string& localPath, std::chrono::milliseconds idleLimit = kDefaultIdleLimit);
    static int copyDirectoryFromPod(std::shared_ptr<api::ApiClient> client, const std::string& ns,
                                    const std::string& pod, const std::string& container,
                                    const std::string& remoteDirectory, const std::string& localPath,
                                    std::chrono::milliseconds idleLimit = kDefaultIdleLimit);
    // The sorted listing of directory ("./a", "./a/b", one per line). With an earlier
    // listing file, that file is first uploaded to the pod (and confirmed) and the result
    // is comm of the earlier against the current listing, followed by the entries that
    // replaced a folder as lines of the first column; the pod keeps that earlier listing for
    // the chain's read of what changed under keptListingName(earlierListing), also given in
    // *kept. A comparison that fails leaves no copy of the earlier listing in the pod.
    static int listDirectoryFromPod(std::shared_ptr<api::ApiClient> client, const std::string& ns,
                                    const std::string& pod, const std::string& container,
                                    const std::string& directory, const std::string& earlierListing,
                                    const std::string& localPath,
                                    std::chrono::milliseconds idleLimit = kDefaultIdleLimit,
                                    std::string* kept = nullptr);
    // The name under which a comparison against the earlier listing file keeps it in the pod:
    // a digest of the names it holds, so that chains listing one volume never take each
    // other's. Throws std::runtime_error when the file cannot be read.
    static std::string keptListingName(const std::string& earlierListing);

private:
    Concurrency::streams::async_istream<char>* start(const std::string& ns, const std::string& pod,
                                                     const std::string& container,
                                                     const std::vector<std::string>& command);
    // The pod's clock, read by a command of its own (seconds since the epoch).
    uint64_t podClock(const std::string& ns, const std::string& pod, const std::string& container);

    std::function<uint64_t()> m_callerClock;
};

// Feeds a command's standard input from an output stream the caller writes to. What is
// written goes straight into frames of at most kMaxFrameData bytes, which a pump thread
// sends once full, at a flush and at close. close ends the
// input, waits for the command's end and returns its exit status: a write is confirmed
// only by a status of "Success". Neither a write nor close waits on a pod that stopped
// taking input or answering for longer than the idle limit (setIdleLimit): the stream is
// then given up, writes fail and close returns -1, failure() naming the pod and command.
//
// The input ends the v5 way, with the protocol's close signal. A server without v5
// refuses a handshake that offers v5 alone; the writer then connects again with v4, under
// which the input cannot be ended but by closing the socket (and losing the status): the
// command then reads its input through a decoder of length-prefixed pieces that ends by
// itself (commands::withFramedInput).
class NQ_EXPORT K8sWriter : public K8sExec {
public:
    // Data bytes of one frame (after the channel byte, and under v4 the length line). Frames
    // of 1 MiB moved data faster through the test cluster than 2, 4 or 10 MiB ones, and keep
    // little in memory.
    static constexpr size_t kMaxFrameData = 0x100000;
    // What may wait between the caller and the pump; a caller writing faster than the
    // connection takes the data waits, whether it flushes or not.
    static constexpr size_t kBufferLimit = 4 * kMaxFrameData;
    // Room before each frame's data for its header (channel byte, v4 length line).
    static constexpr size_t kFrameHeadRoom = 16;

    explicit K8sWriter(std::shared_ptr<api::ApiClient> client);
    ~K8sWriter() override;

    Concurrency::streams::async_ostream<char>* copyDeviceToPod(const std::string& ns, const std::string& pod,
                                                               const std::string& container,
                                                               const std::string& device);
    // As copyDeviceToPod, onto a block device only: the command fails (status 1) on any
    // other target and writes nothing.
    Concurrency::streams::async_ostream<char>* copyBlockDeviceToPod(const std::string& ns, const std::string& pod,
                                                                    const std::string& container,
                                                                    const std::string& device);
    Concurrency::streams::async_ostream<char>* copyDirectoryToPod(const std::string& ns, const std::string& pod,
                                                                  const std::string& container,
                                                                  const std::string& directory);
    // An earlier listing (NUL-ended names) of the tree under directory, into a folder made for
    // the listing call `call` alone (commands::uploadListing).
    Concurrency::streams::async_ostream<char>* copyListingToPod(const std::string& ns, const std::string& pod,
                                                                const std::string& container,
                                                                const std::string& directory,
                                                                const std::string& call);
    Concurrency::streams::async_ostream<char>* getStream() { return output.get(); }

    // 0 while the stream is good, -1 once writing failed (the command ended or the pump broke).
    int write(const char* data, size_t length);
    // Ends the input, waits until the command has ended and returns 0 when it succeeded,
    // else its exit status, or -1 when the result is unknown (connection lost or given up,
    // pump failed without a status). Later calls return the same.
    int close();
    // Why the write did not succeed; empty after a success.
    std::string failure() const;
    // The archive a tree write passed on, followed through its members' headers; null for
    // other commands. Complete once close has returned.
    const TarWalk* archive() const { return m_archive.get(); }

    // The pump's body: returns the number of data bytes sent.
    size_t writer();

    // The data bytes of each frame sent so far, in order.
    std::vector<size_t> frameSizes() const;
    size_t peakBuffered() const { return buffer->peak(); }

private:
    Concurrency::streams::async_ostream<char>* start(const std::string& ns, const std::string& pod,
                                                     const std::string& container,
                                                     const std::vector<std::string>& command);
    void pumpFailed(const std::string& reason);

    std::shared_ptr<BytePipe> buffer;
    std::unique_ptr<PodOutputStream> output;
    // Fed by the pump only.
    std::unique_ptr<TarWalk> m_archive;

    mutable std::mutex m_lock;
    std::condition_variable m_stateChanged;
    enum class State { Idle, Started, Aborted } m_state = State::Idle;
    std::string m_pumpError;
    bool m_framed = false;
    std::vector<size_t> m_frameSizes;
    bool m_closed = false;
    int m_result = -1;

    std::thread pump;
};

}  // namespace client
}  // namespace kubernetes
}  // namespace io

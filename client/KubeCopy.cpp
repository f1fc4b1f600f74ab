#include "client/KubeCopy.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iterator>
#include <stdexcept>

#include "client/ClientLog.h"
#include "client/Hex.h"
#include "client/PodCommands.h"

namespace io {
namespace kubernetes {
namespace client {

namespace {
const char* const kV5 = "v5.channel.k8s.io";
}  // namespace

// ---------------------------------------------------------------------------------------
// K8sReaderStream

K8sReaderStream::K8sReaderStream(size_t highWaterMark)
    : streamBuffer(std::make_shared<BytePipe>(highWaterMark)),
      readerSide(std::make_unique<PodInputStream>(streamBuffer, 1)) {}

K8sReaderStream::~K8sReaderStream() = default;

void K8sReaderStream::pass(std::string&& piece) {
    // Waits while the caller is behind by the high-water mark: this thread is the
    // connection's reader, so the server is held back with it. A caller that took
    // nothing for the idle limit ends the stream: the connection is then given up.
    if (!streamBuffer->write(std::move(piece)) && !streamBuffer->abandoned())
        throw std::runtime_error(streamBuffer->reason());
}

bool K8sReaderStream::startedOrEnded() const { return bytesReceived.load() > 0 || statusReceived() || isClosed(); }

void K8sReaderStream::signalStart() {
    std::lock_guard<std::mutex> lock(m_startLock);
    m_startChanged.notify_all();
}

void K8sReaderStream::waitForStart() {
    std::unique_lock<std::mutex> lock(m_startLock);
    m_startChanged.wait(lock, [this] { return startedOrEnded(); });
}

bool K8sReaderStream::readToEnd() {
    // A look at the next byte, which stays for a later read: the end is there once the
    // buffer answers end of file, or throws the failure the output ended with.
    try {
        return readerSide->rdbuf()->sgetc() == std::char_traits<char>::eof();
    } catch (const std::exception&) {
        return true;
    }
}

void K8sReaderStream::followArchive() {
    m_archive = std::make_unique<TarWalk>();
    readerSide->buffer().onTaken([this](const char* data, size_t size) { m_archive->feed(data, size); });
}

bool K8sReaderStream::finishedArchive() {
    if (!m_archive) return false;
    PipeReadBuf& taken = readerSide->buffer();
    taken.reportTaken();
    if (!m_archive->ended()) return false;
    try {
        char rest[4096];
        for (std::streamsize n; (n = taken.sgetn(rest, sizeof rest)) > 0;)
            for (std::streamsize i = 0; i < n; ++i)
                if (rest[i] != 0) return false;
    } catch (const std::exception&) {
        return true;
    }
    return true;
}

bool K8sReaderStream::takeMessage(std::string& message) {
    if (message.size() <= 1 || static_cast<unsigned char>(message[0]) != StdOut) return false;
    // What an output message does to the result, as handleMessage would.
    K8sWSListener::bytesMessage(message.data() + 1, message.size() - 1);
    errorCode = 0;
    const bool first = bytesReceived.load() == 0;
    bytesReceived += message.size() - 1;
    if (first) signalStart();
    // The websocket reads its next message into a piece the caller has read to its end.
    std::string next;
    streamBuffer->spare(next);
    pass(std::move(message));
    message = std::move(next);
    return true;
}

void K8sReaderStream::handleMessage(const char* data, size_t size) {
    K8sWSListener::handleMessage(data, size);
    if (size > 1 && static_cast<unsigned char>(data[0]) == Status) signalStart();
}

void K8sReaderStream::bytesMessage(const char* data, size_t size) {
    K8sWSListener::bytesMessage(data, size);
    const bool first = bytesReceived.load() == 0;
    bytesReceived += size;
    if (first) signalStart();
    std::string piece;
    streamBuffer->spare(piece);
    piece.assign(1, static_cast<char>(StdOut));
    piece.append(data, size);
    pass(std::move(piece));
}

void K8sReaderStream::close(int status, const std::string& reason, const std::error_code& error) {
    K8sWSListener::close(status, reason, error);
    if (succeeded())
        streamBuffer->finish();
    else
        streamBuffer->fail(failureText());
    signalStart();
}

void K8sReaderStream::stop() { streamBuffer->abandon("the stream was closed before its end"); }

// ---------------------------------------------------------------------------------------
// K8sCopyWebSocket

K8sCopyWebSocket::K8sCopyWebSocket(const std::string& path)
    : localPath(path), file(path, std::ios::binary | std::ios::out | std::ios::trunc) {
    if (!file.is_open()) throw std::runtime_error("cannot create " + path);
}

K8sCopyWebSocket::~K8sCopyWebSocket() {
    if (file.is_open()) file.close();
}

void K8sCopyWebSocket::bytesMessage(const char* data, size_t size) {
    K8sWSListener::bytesMessage(data, size);
    if (writeFailed) return;
    file.write(data, static_cast<std::streamsize>(size));
    if (!file) writeFailed = true;
}

void K8sCopyWebSocket::close(int status, const std::string& reason, const std::error_code& error) {
    if (file.is_open()) {
        file.close();
        if (file.fail()) writeFailed = true;
    }
    K8sWSListener::close(status, reason, error);
}

// ---------------------------------------------------------------------------------------
// K8sReader

K8sReader::K8sReader(std::shared_ptr<api::ApiClient> client, size_t highWaterMark)
    : K8sExec(std::move(client), std::make_shared<K8sReaderStream>(highWaterMark)),
      m_callerClock([] { return static_cast<uint64_t>(std::time(nullptr)); }) {}

K8sReader::~K8sReader() = default;

Concurrency::streams::async_istream<char>* K8sReader::start(const std::string& ns, const std::string& pod,
                                                            const std::string& container,
                                                            const std::vector<std::string>& command) {
    stream()->buffer().setIdleLimit(idleLimit(), describe(ns, pod, container, command));
    asyncexec(ns, pod, command, container, false, false);
    return stream()->getStream();
}

Concurrency::streams::async_istream<char>* K8sReader::copyFileFromPod(const std::string& ns, const std::string& pod,
                                                                      const std::string& container,
                                                                      const std::string& path) {
    return start(ns, pod, container, commands::readFile(path));
}

Concurrency::streams::async_istream<char>* K8sReader::copyDirectoryFromPod(const std::string& ns,
                                                                           const std::string& pod,
                                                                           const std::string& container,
                                                                           const std::string& directory,
                                                                           const std::string& afterDate,
                                                                           const std::string& listing) {
    std::vector<std::string> command;
    if (afterDate.empty()) {
        command = commands::readTree(directory);
    } else {
        if (!commands::isEpochSeconds(afterDate))
            throw std::invalid_argument("the after date must be seconds since the epoch, not '" + afterDate + "'");
        if (const uint64_t ahead = commands::secondsAhead(afterDate, m_callerClock()))
            throw std::invalid_argument("the after date " + afterDate + " lies " + std::to_string(ahead) +
                                        " s ahead of the caller's clock");
        if (listing.empty())
            throw std::invalid_argument("no earlier listing named: a read of what changed takes the one its chain's "
                                        "comparison kept");
        // The caller's clock read only once the pod's has answered: however late either command
        // starts, the pod is taken to be behind by at least as much as it is.
        const uint64_t podNow = podClock(ns, pod, container);
        command = commands::readTree(directory, afterDate, m_callerClock(), podNow, listing);
    }
    stream()->followArchive();
    return start(ns, pod, container, command);
}

Concurrency::streams::async_istream<char>* K8sReader::copyDeviceFromPod(const std::string& ns, const std::string& pod,
                                                                        const std::string& container,
                                                                        const std::string& device) {
    return start(ns, pod, container, commands::readDevice(device));
}

namespace {

// Writes a listing that the pod sends as NUL-ended records into a local file, one line per
// record: the comparison's column tabs as they came, then the name as a listing line, so
// that every name arrives whole. A comparison's records end with an empty one, then the
// entries that replaced a folder (a file or a link in the place of an entry that held others
// in the earlier listing): each is listed as gone too, as a line of the first column after the
// rest, so that the restore deletes what the folder held before it takes the new entry.
class ListingWebSocket : public K8sWSListener {
public:
    ListingWebSocket(const std::string& path, bool comparison)
        : file(path, std::ios::binary | std::ios::out | std::ios::trunc), comparison(comparison) {
        if (!file.is_open()) throw std::runtime_error("cannot create " + path);
    }

    void bytesMessage(const char* data, size_t size) override {
        K8sWSListener::bytesMessage(data, size);
        pending.append(data, size);
        size_t from = 0;
        for (size_t end; (end = pending.find('\0', from)) != std::string::npos; from = end + 1)
            record(pending.substr(from, end - from));
        pending.erase(0, from);
    }

    void close(int status, const std::string& reason, const std::error_code& error) override {
        if (file.is_open()) {
            file.close();
            if (file.fail()) writeFailed = true;
        }
        K8sWSListener::close(status, reason, error);
    }

    // True when the command succeeded and every record, whole, reached the file.
    bool complete() const {
        return succeeded() && !writeFailed.load() && pending.empty() && (!comparison || inReplaced);
    }

private:
    void record(const std::string& text) {
        if (writeFailed) return;
        size_t tabs = 0;
        if (comparison && !inReplaced && text.empty()) {
            inReplaced = true;
            return;
        }
        if (!inReplaced)
            while (tabs < 2 && tabs < text.size() && text[tabs] == '\t') ++tabs;
        file << text.substr(0, tabs) << commands::listingLine(text.substr(tabs)) << '\n';
        if (!file) writeFailed = true;
    }

    std::ofstream file;
    std::string pending;
    std::atomic<bool> writeFailed{false};
    const bool comparison;
    bool inReplaced = false;
};

// Runs a command whose output goes into a local file, as it comes or, for a listing, as
// listing lines; the file stays only when the command succeeded and every byte was written.
int copyToLocalFile(const std::shared_ptr<api::ApiClient>& client, const std::string& ns, const std::string& pod,
                    const std::string& container, const std::vector<std::string>& command,
                    const std::string& localPath, std::chrono::milliseconds idleLimit, bool listing = false,
                    bool comparison = false) {
    std::shared_ptr<K8sWSListener> listener;
    std::function<bool()> complete;
    if (listing) {
        auto lines = std::make_shared<ListingWebSocket>(localPath, comparison);
        complete = [lines] { return lines->complete(); };
        listener = lines;
    } else {
        auto copy = std::make_shared<K8sCopyWebSocket>(localPath);
        complete = [copy] { return copy->complete(); };
        listener = copy;
    }
    int result = -1;
    try {
        K8sExec exec(client, listener);
        exec.setIdleLimit(idleLimit);
        exec.exec(ns, pod, command, container, false, false);
        result = complete() ? 0 : (listener->exitStatus() > 0 ? listener->exitStatus() : -1);
    } catch (...) {
        std::remove(localPath.c_str());
        throw;
    }
    if (result != 0) std::remove(localPath.c_str());
    return result;
}

// A name no other listing call takes.
std::string callName() {
    static std::atomic<unsigned> calls{0};
    return "call" + randomHex(8) + "." + std::to_string(++calls);
}

// The names of an earlier listing as the pod's comparison takes them: NUL-ended, each
// whole. A line that names nothing below the folder (a piece of a name that a listing split
// at its line end, whatever its first character) is left out, so that no such line can come
// back as deleted: what it was part of, when still there, counts as new.
std::string earlierNames(const std::string& path) {
    std::ifstream earlier(path, std::ios::binary);
    if (!earlier) throw std::runtime_error("cannot read " + path);
    std::string names, name;
    for (std::string line; std::getline(earlier, line);)
        if (commands::listedName(line, name)) names.append(name).push_back('\0');
    if (earlier.bad()) throw std::runtime_error("cannot read " + path);
    return names;
}

// The name a comparison keeps the earlier listing of these names under.
std::string keptName(const std::string& names) {
    const std::string digest = sha256Hex(names, 32);
    if (digest.empty()) throw std::runtime_error("no digest of the earlier listing");
    return digest;
}

// Collects a command's standard output.
class OutputWebSocket : public K8sWSListener {
public:
    void bytesMessage(const char* data, size_t size) override {
        K8sWSListener::bytesMessage(data, size);
        std::lock_guard<std::mutex> lock(m_lock);
        m_output.append(data, size);
    }
    std::string output() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_output;
    }

private:
    mutable std::mutex m_lock;
    std::string m_output;
};

// Removes the folder of a listing call whose comparison did not end well; a failure is
// logged and left, the listing failing all the same.
void removeCall(const std::shared_ptr<api::ApiClient>& client, const std::string& ns, const std::string& pod,
                const std::string& container, const std::string& directory, const std::string& call,
                std::chrono::milliseconds idleLimit) {
    const std::vector<std::string> command = commands::removeListingCall(directory, call);
    std::string why;
    try {
        auto listener = std::make_shared<K8sWSListener>();
        K8sExec exec(client, listener);
        exec.setIdleLimit(idleLimit);
        exec.exec(ns, pod, command, container, false, false);
        if (!listener->succeeded()) why = listener->failureText();
    } catch (const std::exception& e) {
        why = e.what();
    }
    if (!why.empty())
        NQ_CLIENT_LOG_ERROR("the copy of an earlier listing stays in " + K8sExec::describe(ns, pod, container, command) +
                            ": " + why);
}

}  // namespace

uint64_t K8sReader::podClock(const std::string& ns, const std::string& pod, const std::string& container) {
    const std::vector<std::string> command = commands::readClock();
    auto listener = std::make_shared<OutputWebSocket>();
    K8sExec exec(apiClient, listener);
    exec.setIdleLimit(idleLimit());
    exec.exec(ns, pod, command, container, false, false);
    std::string text = listener->output();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!listener->succeeded() || !commands::isEpochSeconds(text))
        throw std::runtime_error("the pod's clock could not be read, " + describe(ns, pod, container, command) + ": " +
                                 (listener->succeeded() ? "it answered '" + text + "'" : listener->failureText()));
    return std::stoull(text);
}

int K8sReader::copyFileFromPod(std::shared_ptr<api::ApiClient> client, const std::string& ns, const std::string& pod,
                               const std::string& container, const std::string& remotePath,
                               const std::string& localPath, std::chrono::milliseconds idleLimit) {
    return copyToLocalFile(client, ns, pod, container, commands::readFile(remotePath), localPath, idleLimit);
}

int K8sReader::copyDirectoryFromPod(std::shared_ptr<api::ApiClient> client, const std::string& ns,
                                    const std::string& pod, const std::string& container,
                                    const std::string& remoteDirectory, const std::string& localPath,
                                    std::chrono::milliseconds idleLimit) {
    return copyToLocalFile(client, ns, pod, container, commands::readTree(remoteDirectory), localPath, idleLimit);
}

int K8sReader::listDirectoryFromPod(std::shared_ptr<api::ApiClient> client, const std::string& ns,
                                    const std::string& pod, const std::string& container,
                                    const std::string& directory, const std::string& earlierListing,
                                    const std::string& localPath, std::chrono::milliseconds idleLimit,
                                    std::string* kept) {
    if (earlierListing.empty())
        return copyToLocalFile(client, ns, pod, container, commands::listTree(directory), localPath, idleLimit, true);

    const std::string names = earlierNames(earlierListing);
    const std::string key = keptName(names);
    // Each call uploads into a folder of its own, so that listings of one volume at the same
    // time never take each other's.
    const std::string call = callName();
    int result;
    try {
        {
            K8sWriter writer(client);
            writer.setIdleLimit(idleLimit);
            writer.copyListingToPod(ns, pod, container, directory, call);
            const size_t piece = 1024 * 1024;
            for (size_t at = 0; at < names.size(); at += piece)
                if (writer.write(names.data() + at, std::min(piece, names.size() - at)) != 0) break;
            result = writer.close();
        }
        if (result == 0)
            result = copyToLocalFile(client, ns, pod, container, commands::compareTree(directory, call, key),
                                     localPath, idleLimit, true, true);
    } catch (...) {
        std::remove(localPath.c_str());
        removeCall(client, ns, pod, container, directory, call, idleLimit);
        throw;
    }
    if (result != 0) {
        // A comparison refused or cut off never removed the call's folder.
        std::remove(localPath.c_str());
        removeCall(client, ns, pod, container, directory, call, idleLimit);
    } else if (kept) {
        *kept = key;
    }
    return result;
}

std::string K8sReader::keptListingName(const std::string& earlierListing) {
    return keptName(earlierNames(earlierListing));
}

// ---------------------------------------------------------------------------------------
// K8sWriter

K8sWriter::K8sWriter(std::shared_ptr<api::ApiClient> client)
    : K8sExec(std::move(client), std::make_shared<K8sWSListener>()),
      buffer(std::make_shared<BytePipe>(kBufferLimit)),
      output(std::make_unique<PodOutputStream>(buffer, kMaxFrameData, kFrameHeadRoom)) {
    pump = std::thread([this] { writer(); });
}

K8sWriter::~K8sWriter() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_closed && m_state != State::Aborted) {
            // Without close the caller never confirmed its data: the command must not see
            // a clean end of its input.
            m_state = State::Aborted;
            m_stateChanged.notify_all();
        }
    }
    buffer->abandon("the writer was destroyed");
    if (pump.joinable()) pump.join();
}

Concurrency::streams::async_ostream<char>* K8sWriter::start(const std::string& ns, const std::string& pod,
                                                            const std::string& container,
                                                            const std::vector<std::string>& command) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_state != State::Idle) throw std::logic_error("a writer runs one command");
    }
    std::vector<std::string> offered = offeredProtocols();
    if (offered.empty()) offered = util::WSClient::channelProtocols();
    buffer->setIdleLimit(idleLimit(), describe(ns, pod, container, command));
    bool framed = false;
    for (size_t i = 0; i < offered.size(); ++i) {
        framed = offered[i] != kV5;
        setProtocols({offered[i]});
        try {
            asyncexec(ns, pod, framed ? commands::withFramedInput(command) : command, container, true, false);
            break;
        } catch (const util::HandshakeRefused&) {
            if (i + 1 == offered.size()) throw;
        }
    }
    if (!listener->statusReceived()) listener->set_err_code(0);
    std::lock_guard<std::mutex> lock(m_lock);
    m_framed = framed;
    m_state = State::Started;
    m_stateChanged.notify_all();
    return output.get();
}

Concurrency::streams::async_ostream<char>* K8sWriter::copyListingToPod(const std::string& ns, const std::string& pod,
                                                                       const std::string& container,
                                                                       const std::string& directory,
                                                                       const std::string& call) {
    return start(ns, pod, container, commands::uploadListing(directory, call));
}

Concurrency::streams::async_ostream<char>* K8sWriter::copyDeviceToPod(const std::string& ns, const std::string& pod,
                                                                      const std::string& container,
                                                                      const std::string& device) {
    return start(ns, pod, container, commands::writeDevice(device));
}

Concurrency::streams::async_ostream<char>* K8sWriter::copyBlockDeviceToPod(const std::string& ns,
                                                                           const std::string& pod,
                                                                           const std::string& container,
                                                                           const std::string& device) {
    return start(ns, pod, container, commands::writeBlockDevice(device));
}

Concurrency::streams::async_ostream<char>* K8sWriter::copyDirectoryToPod(const std::string& ns, const std::string& pod,
                                                                         const std::string& container,
                                                                         const std::string& directory) {
    m_archive = std::make_unique<TarWalk>();
    return start(ns, pod, container, commands::writeTree(directory));
}

int K8sWriter::write(const char* data, size_t length) {
    output->write(data, static_cast<std::streamsize>(length));
    return output->good() ? 0 : -1;
}

void K8sWriter::pumpFailed(const std::string& reason) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_pumpError.empty()) m_pumpError = reason;
    }
    // The caller's writes fail from now on instead of piling up.
    buffer->abandon(reason);
    NQ_CLIENT_LOG_ERROR("writing into the pod failed: " + reason);
}

size_t K8sWriter::writer() {
    bool framed;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_stateChanged.wait(lock, [this] { return m_state != State::Idle; });
        if (m_state == State::Aborted) return 0;
        framed = m_framed;
    }
    // Each frame: channel byte 0, under v4 the length line "<n>\n", then n data bytes. The
    // caller's bytes are already in place; the header goes into the room left before them.
    size_t total = 0;
    try {
        std::string frame;
        for (;;) {
            try {
                if (!buffer->next(frame)) break;
            } catch (const std::exception&) {
                // Given up by our side (destroyed unclosed, or a failed send): nothing to add.
                if (buffer->abandoned()) return total;
                throw;
            }
            const size_t n = frame.size() - kFrameHeadRoom;
            std::string prefix(1, static_cast<char>(K8sWSListener::StdIn));
            if (framed) prefix += std::to_string(n) + "\n";
            const size_t offset = kFrameHeadRoom - prefix.size();
            frame.replace(offset, prefix.size(), prefix);
            if (!send(frame.data() + offset, frame.size() - offset))
                throw std::runtime_error("sending the input failed: " + listener->failureText());
            total += n;
            if (m_archive) m_archive->feed(frame.data() + kFrameHeadRoom, n);
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_frameSizes.push_back(n);
            }
            buffer->recycle(std::move(frame));
        }
        if (buffer->abandoned()) return total;
        static const char kEnd[] = {static_cast<char>(K8sWSListener::StdIn), '0', '\n'};
        static const char kClose[] = {static_cast<char>(K8sWSListener::Close),
                                      static_cast<char>(K8sWSListener::StdIn)};
        // A command may end as soon as it has read all it wants (tar stops at the archive's end
        // marker), and its connection close, before the end of the input goes out: ended with
        // success, it took the whole input, and there is nothing left to end.
        if (!(framed ? send(kEnd, sizeof kEnd) : send(kClose, sizeof kClose)) && !listener->succeeded())
            throw std::runtime_error("ending the input failed: " + listener->failureText());
    } catch (const std::exception& e) {
        pumpFailed(e.what());
    }
    return total;
}

int K8sWriter::close() {
    {
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_closed) return m_result;
        m_closed = true;
        if (m_state == State::Idle) {
            m_state = State::Aborted;
            m_stateChanged.notify_all();
            lock.unlock();
            output->setstate(std::ios::badbit);
            if (pump.joinable()) pump.join();
            return m_result = -1;
        }
    }
    output->flush();
    output->drain();
    buffer->finish();
    // Nothing written after the end of the input can reach the command.
    output->setstate(std::ios::badbit);
    if (pump.joinable()) pump.join();
    waitforclose();
    std::lock_guard<std::mutex> lock(m_lock);
    if (listener->succeeded() && m_pumpError.empty())
        m_result = 0;
    else
        m_result = listener->exitStatus() > 0 ? listener->exitStatus() : -1;
    return m_result;
}

std::string K8sWriter::failure() const {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_closed && m_result == 0) return "";
    if (!m_pumpError.empty()) return m_pumpError;
    return listener->failureText();
}

std::vector<size_t> K8sWriter::frameSizes() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_frameSizes;
}

}  // namespace client
}  // namespace kubernetes
}  // namespace io

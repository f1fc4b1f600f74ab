#include "client/StreamPipe.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace io {
namespace kubernetes {
namespace client {

namespace {

// Small writes are gathered into pieces of this size, so that many tiny writes do not
// each cost a queue entry.
constexpr size_t kPieceSize = 256 * 1024;


// What stood still when a wait ran out.
const char* const kNothingTaken = "nothing was taken from the stream";
const char* const kNothingArrived = "nothing arrived on the stream";

}  // namespace

BytePipe::BytePipe(size_t highWaterMark) : m_highWaterMark(std::max<size_t>(highWaterMark, 1)) {}

void BytePipe::setIdleLimit(std::chrono::milliseconds limit, const std::string& what) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_idleLimit = limit.count() > 0 ? limit : std::chrono::milliseconds(0);
    if (!what.empty()) m_what = what;
    moved();
    m_changed.notify_all();
}

template <class Ready>
bool BytePipe::waitLocked(std::unique_lock<std::mutex>& lock, const char* stall, Ready ready) {
    while (!ready()) {
        if (m_idleLimit.count() == 0) {
            m_changed.wait(lock);
            continue;
        }
        const auto deadline = m_lastMove + m_idleLimit;
        if (std::chrono::steady_clock::now() >= deadline) {
            if (!m_finished && !m_failed) {
                m_failed = true;
                m_reason = m_what + ": " + stall + " for " + durationText(m_idleLimit);
            }
            m_changed.notify_all();
            return false;
        }
        m_changed.wait_until(lock, deadline);
    }
    return true;
}

bool BytePipe::write(const char* data, size_t size) {
    std::unique_lock<std::mutex> lock(m_lock);
    while (size > 0) {
        auto hasRoom = [this] { return m_buffered < m_highWaterMark || m_abandoned || m_finished || m_failed; };
        if (!hasRoom()) {
            m_producerHeld = true;
            m_changed.notify_all();
            waitLocked(lock, kNothingTaken, hasRoom);
        }
        m_producerHeld = false;
        if (m_abandoned || m_finished || m_failed) return false;
        size_t room = m_highWaterMark - m_buffered;
        size_t n = std::min(size, room);
        if (!m_chunks.empty() && m_chunks.back().size() < kPieceSize) {
            std::string& back = m_chunks.back();
            n = std::min(n, kPieceSize - back.size());
            back.append(data, n);
        } else {
            n = std::min(n, kPieceSize);
            m_chunks.emplace_back(data, n);
        }
        data += n;
        size -= n;
        m_buffered += n;
        m_peak = std::max(m_peak, m_buffered);
        moved();
        m_changed.notify_all();
    }
    return true;
}

bool BytePipe::write(std::string&& chunk) {
    if (chunk.empty()) return !abandoned();
    std::unique_lock<std::mutex> lock(m_lock);
    auto room = [this] { return m_buffered < m_highWaterMark || m_abandoned || m_finished || m_failed; };
    if (!room()) {
        m_producerHeld = true;
        m_changed.notify_all();
        waitLocked(lock, kNothingTaken, room);
    }
    m_producerHeld = false;
    if (m_abandoned || m_finished || m_failed) return false;
    m_buffered += chunk.size();
    m_peak = std::max(m_peak, m_buffered);
    m_chunks.push_back(std::move(chunk));
    moved();
    m_changed.notify_all();
    return true;
}

void BytePipe::flush() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_buffered > 0 && (m_flushPoints.empty() || m_flushPoints.back() < m_buffered)) m_flushPoints.push_back(m_buffered);
    moved();
    m_changed.notify_all();
}

void BytePipe::finish() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_finished || m_failed) return;
    m_finished = true;
    m_changed.notify_all();
}

void BytePipe::fail(const std::string& reason) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_finished || m_failed) return;
    m_failed = true;
    m_reason = reason;
    m_changed.notify_all();
}

bool BytePipe::next(std::string& chunk) {
    std::unique_lock<std::mutex> lock(m_lock);
    waitLocked(lock, kNothingArrived, [this] { return m_buffered > 0 || m_finished || m_failed || m_abandoned; });
    if (m_buffered > 0 && !m_abandoned) {
        chunk = std::move(m_chunks.front());
        m_chunks.pop_front();
        if (m_frontOffset > 0) {
            chunk.erase(0, m_frontOffset);
            m_frontOffset = 0;
        }
        m_buffered -= chunk.size();
        for (auto& point : m_flushPoints) point = point > chunk.size() ? point - chunk.size() : 0;
        while (!m_flushPoints.empty() && m_flushPoints.front() == 0) m_flushPoints.pop_front();
        moved();
        m_changed.notify_all();
        return true;
    }
    if (m_failed) throw std::runtime_error(m_reason);
    if (m_abandoned) throw std::runtime_error(m_reason.empty() ? "the stream was closed" : m_reason);
    return false;
}

size_t BytePipe::takeLocked(std::string& out, size_t max) {
    size_t taken = 0;
    while (taken < max && !m_chunks.empty()) {
        std::string& front = m_chunks.front();
        size_t avail = front.size() - m_frontOffset;
        size_t n = std::min(avail, max - taken);
        out.append(front, m_frontOffset, n);
        taken += n;
        if (n == avail) {
            m_chunks.pop_front();
            m_frontOffset = 0;
        } else {
            m_frontOffset += n;
        }
    }
    m_buffered -= taken;
    for (auto& point : m_flushPoints) point = point > taken ? point - taken : 0;
    while (!m_flushPoints.empty() && m_flushPoints.front() == 0) m_flushPoints.pop_front();
    return taken;
}

bool BytePipe::take(std::string& out, size_t max) {
    std::unique_lock<std::mutex> lock(m_lock);
    waitLocked(lock, kNothingArrived, [this, max] {
        return m_buffered >= max || !m_flushPoints.empty() || m_finished || m_failed || m_abandoned ||
               (m_producerHeld && m_buffered > 0);
    });
    if (m_abandoned) return false;
    // A flush delivers what waited at that moment as a piece of its own.
    size_t want = max;
    if (!m_flushPoints.empty()) want = std::min(max, m_flushPoints.front());
    size_t taken = takeLocked(out, want);
    if (taken > 0) moved();
    m_changed.notify_all();
    if (taken == 0 && m_failed) throw std::runtime_error(m_reason);
    return taken > 0;
}

void BytePipe::abandon(const std::string& reason) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_abandoned) return;
    m_abandoned = true;
    if (m_reason.empty()) m_reason = reason;
    m_chunks.clear();
    m_frontOffset = 0;
    m_buffered = 0;
    m_flushPoints.clear();
    m_changed.notify_all();
}

size_t BytePipe::buffered() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_buffered;
}

size_t BytePipe::peak() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_peak;
}

bool BytePipe::ended() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_finished || m_failed;
}

bool BytePipe::abandoned() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_abandoned;
}

std::string BytePipe::reason() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_reason;
}

bool BytePipe::waitUntilProducerHeld() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock, [this] { return m_producerHeld || m_finished || m_failed || m_abandoned; });
    return m_producerHeld;
}

PipeReadBuf::int_type PipeReadBuf::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    m_current.clear();
    setg(nullptr, nullptr, nullptr);
    while (m_current.empty()) {
        if (!m_pipe->next(m_current)) return traits_type::eof();
    }
    char* begin = &m_current[0];
    setg(begin, begin, begin + m_current.size());
    return traits_type::to_int_type(*gptr());
}

std::streamsize PipeReadBuf::showmanyc() {
    size_t waiting = m_pipe->buffered();
    if (waiting > 0) return static_cast<std::streamsize>(waiting);
    return m_pipe->ended() ? -1 : 0;
}

namespace {
constexpr size_t kLocalWriteBuffer = 64 * 1024;
}

PipeWriteBuf::PipeWriteBuf(std::shared_ptr<BytePipe> pipe) : m_pipe(std::move(pipe)), m_local(kLocalWriteBuffer) {
    setp(m_local.data(), m_local.data() + m_local.size());
}

bool PipeWriteBuf::drain() {
    size_t n = static_cast<size_t>(pptr() - pbase());
    setp(m_local.data(), m_local.data() + m_local.size());
    if (n == 0) return !m_pipe->abandoned();
    return m_pipe->write(m_local.data(), n);
}

PipeWriteBuf::int_type PipeWriteBuf::overflow(int_type ch) {
    if (!drain()) return traits_type::eof();
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
    return ch;
}

std::streamsize PipeWriteBuf::xsputn(const char* data, std::streamsize count) {
    if (count <= 0) return 0;
    size_t room = static_cast<size_t>(epptr() - pptr());
    if (static_cast<size_t>(count) <= room) {
        std::memcpy(pptr(), data, static_cast<size_t>(count));
        pbump(static_cast<int>(count));
        return count;
    }
    // Large writes skip the local buffer.
    if (!drain()) return 0;
    if (!m_pipe->write(data, static_cast<size_t>(count))) return 0;
    return count;
}

int PipeWriteBuf::sync() {
    if (!drain()) return -1;
    m_pipe->flush();
    return 0;
}

PodInputStream::PodInputStream(std::shared_ptr<BytePipe> pipe)
    : Concurrency::streams::async_istream<char>(Concurrency::streams::streambuf<char>()), m_buffer(std::move(pipe)) {
    rdbuf(&m_buffer);
}

PodOutputStream::PodOutputStream(std::shared_ptr<BytePipe> pipe)
    : Concurrency::streams::async_ostream<char>(Concurrency::streams::streambuf<char>()), m_buffer(std::move(pipe)) {
    rdbuf(&m_buffer);
}

}  // namespace client
}  // namespace kubernetes
}  // namespace io

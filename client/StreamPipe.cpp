/*
 * Carries bytes between one producing and one consuming thread in whole string pieces, through a
 * bounded queue guarded by one mutex and one condition variable that every state change notifies.
 * The producer side, PipeWriteBuf, fills a piece in place after its header room and hands it to
 * BytePipe::write, which blocks while the pipe is full. The consumer side, PipeReadBuf, takes
 * pieces with next, reads them in place past the skipped bytes, and gives them back through
 * recycle so that startPiece can reuse their storage. Each side's progress calls moved(), which
 * pushes back the idle deadline that bounds every wait in waitLocked.
 */
#include "client/StreamPipe.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace io {
namespace kubernetes {
namespace client {

namespace {

// Pieces given back and kept for the producer: enough for a steady stream to reuse its
// buffers (those waiting, the one filled, the one sent), few enough not to hold memory
// the bound does not count.
constexpr size_t kSparesKept = 4;

// What stood still when a wait ran out.
const char* const kNothingTaken = "nothing was taken from the stream";
const char* const kNothingArrived = "nothing arrived on the stream";

}  // namespace

// A mark of zero becomes 1, so the bound is never zero.
BytePipe::BytePipe(size_t highWaterMark) : m_highWaterMark(std::max<size_t>(highWaterMark, 1)) {}

void BytePipe::setIdleLimit(std::chrono::milliseconds limit, const std::string& what) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Negative limits become zero, which waitLocked reads as no bound at all.
    m_idleLimit = limit.count() > 0 ? limit : std::chrono::milliseconds(0);
    if (!what.empty()) m_what = what;
    // Restarting the clock here means quiet time before the new limit is not counted; the notify
    // makes waiters recompute their deadline.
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
        // Each moved() on either side pushes the deadline forward, so a waiter that wakes
        // recomputes it. Example: with a 10 min limit and a last move 4 min ago, the wait lasts up
        // to 6 min more.
        const auto deadline = m_lastMove.load(std::memory_order_relaxed) + m_idleLimit;
        if (std::chrono::steady_clock::now() >= deadline) {
            // Only the first timeout writes a reason; an end already reached stands, and the wait
            // still returns false.
            if (!m_finished && !m_failed) {
                m_failed = true;
                m_refusing = true;
                m_reason = m_what + ": " + stall + " for " + durationText(m_idleLimit);
            }
            m_changed.notify_all();
            return false;
        }
        m_changed.wait_until(lock, deadline);
    }
    return true;
}

bool BytePipe::write(std::string&& piece) {
    // Empty pieces are never queued, so a nonzero m_buffered always means a nonempty piece is
    // waiting.
    if (piece.empty()) return !abandoned();
    std::unique_lock<std::mutex> lock(m_lock);
    const size_t size = piece.size();
    auto hasRoom = [this, size] {
        // Example: mark 64 KiB, 60 KiB waiting, an 8 KiB piece waits; with nothing waiting, a 1
        // MiB piece goes in at once.
        return m_buffered == 0 || m_buffered + size <= m_highWaterMark || m_abandoned || m_finished || m_failed;
    };
    if (!hasRoom()) {
        // This is what waitUntilProducerHeld waits for, so its waiter is woken before this thread
        // blocks.
        m_producerHeld = true;
        m_changed.notify_all();
        waitLocked(lock, kNothingTaken, hasRoom);
    }
    m_producerHeld = false;
    // The end states are checked whether or not the wait timed out, since a timeout sets m_failed;
    // the piece is then dropped.
    if (m_abandoned || m_finished || m_failed) return false;
    m_chunks.push_back(std::move(piece));
    m_buffered += size;
    // The peak never exceeds the larger of the mark and the largest single piece.
    m_peak = std::max(m_peak, m_buffered);
    moved();
    m_changed.notify_all();
    return true;
}

bool BytePipe::spare(std::string& piece) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_spares.empty()) return false;
    piece = std::move(m_spares.back());
    m_spares.pop_back();
    return true;
}

void BytePipe::recycle(std::string&& piece) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Keeps at most kSparesKept pieces, keeps none once abandoned, and skips strings with no
    // storage to reuse.
    if (m_spares.size() >= kSparesKept || m_abandoned || piece.capacity() == 0) return;
    // Its bytes stay: the producer overwrites them, and clearing them would cost a pass.
    m_spares.push_back(std::move(piece));
}

void BytePipe::finish() {
    std::lock_guard<std::mutex> lock(m_lock);
    // The first end wins: a later finish or fail changes nothing.
    if (m_finished || m_failed) return;
    m_finished = true;
    m_refusing = true;
    m_changed.notify_all();
}

void BytePipe::fail(const std::string& reason) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_finished || m_failed) return;
    m_failed = true;
    m_refusing = true;
    m_reason = reason;
    m_changed.notify_all();
}

bool BytePipe::next(std::string& piece) {
    std::unique_lock<std::mutex> lock(m_lock);
    // A timeout sets m_failed, which makes this call throw below.
    waitLocked(lock, kNothingArrived, [this] { return m_buffered > 0 || m_finished || m_failed || m_abandoned; });
    // Pieces still queued are delivered before a failure is reported, so the error comes after the
    // last byte.
    if (m_buffered > 0 && !m_abandoned) {
        piece = std::move(m_chunks.front());
        m_chunks.pop_front();
        m_buffered -= piece.size();
        moved();
        m_changed.notify_all();
        return true;
    }
    if (m_failed) throw std::runtime_error(m_reason);
    if (m_abandoned) throw std::runtime_error(m_reason.empty() ? "the stream was closed" : m_reason);
    return false;
}

void BytePipe::abandon(const std::string& reason) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_abandoned) return;
    m_abandoned = true;
    m_refusing = true;
    // A reason set earlier by fail or a timeout is kept over this one.
    if (m_reason.empty()) m_reason = reason;
    // Dropping the queue frees its memory; the producer's next write returns false.
    m_chunks.clear();
    m_spares.clear();
    m_buffered = 0;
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
    // Unlike waitLocked, this wait has no idle bound.
    m_changed.wait(lock, [this] { return m_producerHeld || m_finished || m_failed || m_abandoned; });
    return m_producerHeld;
}

void PipeReadBuf::reportTaken() {
    if (!m_taken || !m_reported || gptr() <= m_reported) return;
    m_taken(m_reported, static_cast<size_t>(gptr() - m_reported));
    m_reported = gptr();
}

PipeReadBuf::int_type PipeReadBuf::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    reportTaken();
    // Cleared before the piece is given away, so that reportTaken never points into a moved
    // string.
    m_reported = nullptr;
    setg(nullptr, nullptr, nullptr);
    // The piece read to its end goes back to the producer, which fills it again.
    if (m_current.capacity() > 0) m_pipe->recycle(std::move(m_current));
    m_current.clear();
    // A piece no longer than skip holds no data and is passed over. Example: with skip 1, a
    // one-byte piece is dropped and the next one is fetched.
    while (m_current.size() <= m_skip) {
        // At a failed end next throws, and the exception leaves underflow.
        if (!m_pipe->next(m_current)) return traits_type::eof();
    }
    char* begin = &m_current[m_skip];
    setg(begin, begin, &m_current[0] + m_current.size());
    m_reported = begin;
    return traits_type::to_int_type(*gptr());
}

std::streamsize PipeReadBuf::showmanyc() {
    size_t waiting = m_pipe->buffered();
    if (waiting > 0) return static_cast<std::streamsize>(waiting);
    // -1 tells the stream that no more characters will come; 0 means it does not know.
    return m_pipe->ended() ? -1 : 0;
}

PipeWriteBuf::PipeWriteBuf(std::shared_ptr<BytePipe> pipe, size_t pieceSize, size_t headRoom)
    : m_pipe(std::move(pipe)), m_pieceSize(std::max<size_t>(pieceSize, 1)), m_headRoom(headRoom) {}

void PipeWriteBuf::startPiece() {
    // A piece given back keeps its room: only a new one is allocated (and cleared).
    if (m_piece.capacity() < m_headRoom + m_pieceSize) {
        std::string spare;
        if (m_pipe->spare(spare)) m_piece = std::move(spare);
    }
    // A spare with enough capacity is resized without allocating, and its old bytes are
    // overwritten.
    m_piece.resize(m_headRoom + m_pieceSize);
    char* data = &m_piece[m_headRoom];
    setp(data, data + m_pieceSize);
}

bool PipeWriteBuf::drain() {
    // n counts data bytes only, not the header room.
    const size_t n = pbase() ? static_cast<size_t>(pptr() - pbase()) : 0;
    setp(nullptr, nullptr);
    if (n == 0) return !m_pipe->abandoned();
    // Example: header room 10 and 100 bytes written give a 110-byte piece.
    m_piece.resize(m_headRoom + n);
    return m_pipe->write(std::move(m_piece));
}

PipeWriteBuf::int_type PipeWriteBuf::overflow(int_type ch) {
    if (pbase() && !drain()) return traits_type::eof();
    // An eof argument is only a request to flush.
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    // Checked before startPiece, so nothing is allocated for a write the pipe would refuse.
    if (m_pipe->refusing()) return traits_type::eof();
    startPiece();
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
    if (pptr() == epptr() && !drain()) return traits_type::eof();
    return ch;
}

std::streamsize PipeWriteBuf::xsputn(const char* data, std::streamsize count) {
    if (count <= 0) return 0;
    // Returning 0 makes the ostream treat the write as failed.
    if (m_pipe->refusing()) return 0;
    size_t left = static_cast<size_t>(count);
    while (left > 0) {
        if (!pbase()) startPiece();
        const size_t n = std::min(left, static_cast<size_t>(epptr() - pptr()));
        std::memcpy(pptr(), data, n);
        pbump(static_cast<int>(n));
        data += n;
        left -= n;
        // A full piece goes at once: its consumer need not wait for the next write.
        if (pptr() == epptr() && !drain()) return 0;
    }
    // A partly filled piece is not handed over here, so this keeps the consumer's wait from
    // counting as idle.
    m_pipe->active();
    return count;
}

int PipeWriteBuf::sync() { return drain() ? 0 : -1; }

PodInputStream::PodInputStream(std::shared_ptr<BytePipe> pipe, size_t skip)
    : Concurrency::streams::async_istream<char>(Concurrency::streams::streambuf<char>()),
      m_buffer(std::move(pipe), skip) {
    // The member buffer is built after the base, so it is installed here instead of being passed
    // to the base constructor.
    rdbuf(&m_buffer);
}

PodOutputStream::PodOutputStream(std::shared_ptr<BytePipe> pipe, size_t pieceSize, size_t headRoom)
    : Concurrency::streams::async_ostream<char>(Concurrency::streams::streambuf<char>()),
      m_buffer(std::move(pipe), pieceSize, headRoom) {
    rdbuf(&m_buffer);
}

}  // namespace client
}  // namespace kubernetes
}  // namespace io

// The bounded byte pipe between the websocket and the caller's standard streams, and the
// stream classes the caller reads or writes through it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

#include <cpprest/astreambuf.h>
#include <cpprest/interopstream.h>

#include "client/Export.h"
#include "client/TimeLimits.h"

namespace io {
namespace kubernetes {
namespace client {

// A queue of bytes between one producing and one consuming thread, bounded by a
// high-water mark: the producer waits while that many bytes are waiting, so a slow
// consumer holds back the producer (and through it the socket) rather than growing
// memory. The end of the data is either clean or carries an error, which the consumer
// sees after the last byte.
//
// The bytes travel in pieces that change hands whole: a piece handed in is the piece
// taken out, with no copy in between, and a consumer done with one may give it back for
// the producer to fill again.
//
// No wait lasts for ever: a producer that finds no room, or a consumer that finds no
// data, for the idle limit since either side last moved ends the data with an error
// naming what the pipe carries (the writes fail, the reads throw).
class NQ_EXPORT BytePipe {
public:
    explicit BytePipe(size_t highWaterMark);
    BytePipe(const BytePipe&) = delete;
    BytePipe& operator=(const BytePipe&) = delete;

    // The idle limit (kDefaultIdleLimit unless set; zero: none) and what the pipe carries,
    // for the error ("pod ns/name, command ...").
    void setIdleLimit(std::chrono::milliseconds limit, const std::string& what);

    // Producer side. A piece waits for room for all of it (a piece larger than the mark,
    // for an empty pipe); the write returns false, dropping it, once the consumer has
    // abandoned the pipe or the data has ended.
    bool write(std::string&& piece);
    // A piece the consumer gave back, with its room and its old bytes, for the producer to
    // overwrite; false when there is none.
    bool spare(std::string& piece);
    // The producer is busy filling a piece: the consumer's wait is not idle time.
    void active() { moved(); }
    void finish();
    void fail(const std::string& reason);

    // Consumer side. next moves out the next piece of data; false at a clean end, an
    // exception naming the reason at a failed end.
    bool next(std::string& piece);
    // Gives a piece that has been used back to the producer.
    void recycle(std::string&& piece);
    // The consumer is gone: the producer's writes fail from now on.
    void abandon(const std::string& reason);

    size_t highWaterMark() const { return m_highWaterMark; }
    size_t buffered() const;
    size_t peak() const;
    bool ended() const;
    bool abandoned() const;
    // Whether writes are refused now (the data has ended or the consumer is gone); cheap.
    bool refusing() const { return m_refusing.load(std::memory_order_relaxed); }
    std::string reason() const;
    // Blocks until the producer is held back by a full pipe, or the pipe has ended.
    // Returns true in the first case.
    bool waitUntilProducerHeld();

private:
    // Waits until ready() holds; false once the idle limit has passed since the last move
    // of either side, after ending the data with an error that says which side stood still.
    template <class Ready>
    bool waitLocked(std::unique_lock<std::mutex>& lock, const char* stall, Ready ready);
    void moved() { m_lastMove.store(std::chrono::steady_clock::now(), std::memory_order_relaxed); }

    const size_t m_highWaterMark;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::string> m_chunks;
    std::vector<std::string> m_spares;
    size_t m_buffered = 0;
    size_t m_peak = 0;
    bool m_finished = false;
    bool m_failed = false;
    bool m_abandoned = false;
    bool m_producerHeld = false;
    std::atomic<bool> m_refusing{false};
    std::string m_reason;
    std::chrono::milliseconds m_idleLimit = kDefaultIdleLimit;
    std::string m_what = "the stream";
    std::atomic<std::chrono::steady_clock::time_point> m_lastMove{std::chrono::steady_clock::now()};
};

// std::streambuf reading from a pipe: blocks until data arrives, reports end of file at
// a clean end and throws (so the istream sets badbit) at a failed end. The first skip
// bytes of each piece are not data (a message's channel byte): the caller reads the
// piece in place after them.
class NQ_EXPORT PipeReadBuf : public std::streambuf {
public:
    using Taken = std::function<void(const char*, size_t)>;

    explicit PipeReadBuf(std::shared_ptr<BytePipe> pipe, size_t skip = 0) : m_pipe(std::move(pipe)), m_skip(skip) {}

    // Every byte the caller takes from now on goes to `taken`, in order: a piece once the
    // caller has read past its end, the rest of the current one at reportTaken.
    void onTaken(Taken taken) { m_taken = std::move(taken); }
    void reportTaken();

protected:
    int_type underflow() override;
    std::streamsize showmanyc() override;

private:
    std::shared_ptr<BytePipe> m_pipe;
    const size_t m_skip;
    std::string m_current;
    Taken m_taken;
    // Where the bytes of the current piece not yet reported begin.
    const char* m_reported = nullptr;
};

// std::streambuf writing into a pipe: what the caller writes is copied once, straight
// into the piece the consumer will take. Each piece starts with headRoom bytes left for
// the consumer (a frame's header) and carries up to pieceSize bytes of data; it is handed
// over once full, and at a sync with what it holds.
class NQ_EXPORT PipeWriteBuf : public std::streambuf {
public:
    PipeWriteBuf(std::shared_ptr<BytePipe> pipe, size_t pieceSize, size_t headRoom);
    // Hands the piece being filled to the pipe; false when the pipe refused it.
    bool drain();

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* data, std::streamsize count) override;
    int sync() override;

private:
    void startPiece();

    std::shared_ptr<BytePipe> m_pipe;
    const size_t m_pieceSize;
    const size_t m_headRoom;
    std::string m_piece;
};

// The stream types callers receive keep the names of the asynchronous-stream adapters of
// the REST library, but read and write through the bounded pipe: the adapters swallow
// every error as a plain end of file, and a backup must be able to tell a cut stream
// from a complete one.
class NQ_EXPORT PodInputStream : public Concurrency::streams::async_istream<char> {
public:
    explicit PodInputStream(std::shared_ptr<BytePipe> pipe, size_t skip = 0);
    PipeReadBuf& buffer() { return m_buffer; }

private:
    PipeReadBuf m_buffer;
};

class NQ_EXPORT PodOutputStream : public Concurrency::streams::async_ostream<char> {
public:
    PodOutputStream(std::shared_ptr<BytePipe> pipe, size_t pieceSize, size_t headRoom);
    bool drain() { return m_buffer.drain(); }

private:
    PipeWriteBuf m_buffer;
};

}  // namespace client
}  // namespace kubernetes
}  // namespace io

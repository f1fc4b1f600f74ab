// The bounded byte pipe between the websocket and the caller's standard streams, and the
// stream classes the caller reads or writes through it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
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

    // Producer side. A write waits for room; it returns false, dropping the bytes, once
    // the consumer has abandoned the pipe or the data has ended.
    bool write(const char* data, size_t size);
    bool write(std::string&& chunk);
    // Hands what is waiting now to the consumer's next take, without waiting for more.
    void flush();
    void finish();
    void fail(const std::string& reason);

    // Consumer side. next moves out the next piece of data; false at a clean end, an
    // exception naming the reason at a failed end.
    bool next(std::string& chunk);
    // Appends up to max bytes to out, once max bytes wait, a flush asks for them, or the
    // data has ended; false when the data has ended and nothing was left.
    bool take(std::string& out, size_t max);
    // The consumer is gone: the producer's writes fail from now on.
    void abandon(const std::string& reason);

    size_t highWaterMark() const { return m_highWaterMark; }
    size_t buffered() const;
    size_t peak() const;
    bool ended() const;
    bool abandoned() const;
    std::string reason() const;
    // Blocks until the producer is held back by a full pipe, or the pipe has ended.
    // Returns true in the first case.
    bool waitUntilProducerHeld();

private:
    size_t takeLocked(std::string& out, size_t max);
    // Waits until ready() holds; false once the idle limit has passed since the last move
    // of either side, after ending the data with an error that says which side stood still.
    template <class Ready>
    bool waitLocked(std::unique_lock<std::mutex>& lock, const char* stall, Ready ready);
    void moved() { m_lastMove = std::chrono::steady_clock::now(); }

    const size_t m_highWaterMark;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::string> m_chunks;
    size_t m_frontOffset = 0;
    size_t m_buffered = 0;
    size_t m_peak = 0;
    // Amounts of waiting bytes at each flush not yet taken, oldest first.
    std::deque<size_t> m_flushPoints;
    bool m_finished = false;
    bool m_failed = false;
    bool m_abandoned = false;
    bool m_producerHeld = false;
    std::string m_reason;
    std::chrono::milliseconds m_idleLimit = kDefaultIdleLimit;
    std::string m_what = "the stream";
    std::chrono::steady_clock::time_point m_lastMove = std::chrono::steady_clock::now();
};

// std::streambuf reading from a pipe: blocks until data arrives, reports end of file at
// a clean end and throws (so the istream sets badbit) at a failed end.
class NQ_EXPORT PipeReadBuf : public std::streambuf {
public:
    explicit PipeReadBuf(std::shared_ptr<BytePipe> pipe) : m_pipe(std::move(pipe)) {}

protected:
    int_type underflow() override;
    std::streamsize showmanyc() override;

private:
    std::shared_ptr<BytePipe> m_pipe;
    std::string m_current;
};

// std::streambuf writing into a pipe through a small local buffer; a sync hands
// everything written so far to the pipe's consumer.
class NQ_EXPORT PipeWriteBuf : public std::streambuf {
public:
    explicit PipeWriteBuf(std::shared_ptr<BytePipe> pipe);
    // Moves the local buffer into the pipe; false when the pipe refused it.
    bool drain();

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* data, std::streamsize count) override;
    int sync() override;

private:
    std::shared_ptr<BytePipe> m_pipe;
    std::vector<char> m_local;
};

// The stream types callers receive keep the names of the asynchronous-stream adapters of
// the REST library, but read and write through the bounded pipe: the adapters swallow
// every error as a plain end of file, and a backup must be able to tell a cut stream
// from a complete one.
class NQ_EXPORT PodInputStream : public Concurrency::streams::async_istream<char> {
public:
    explicit PodInputStream(std::shared_ptr<BytePipe> pipe);

private:
    PipeReadBuf m_buffer;
};

class NQ_EXPORT PodOutputStream : public Concurrency::streams::async_ostream<char> {
public:
    explicit PodOutputStream(std::shared_ptr<BytePipe> pipe);
    bool drain() { return m_buffer.drain(); }

private:
    PipeWriteBuf m_buffer;
};

}  // namespace client
}  // namespace kubernetes
}  // namespace io

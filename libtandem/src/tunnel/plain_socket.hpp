// The socket half of a stream pipe: one plaintext TCP socket. It meets the
// stream half (on the session's thread) only through a PipeLink: two
// hand-offs of bytes and the news it sends back.
//
// It starts on the session's own io_context, so that a quiet stream's round
// trip costs no thread switch, and moves to a thread of the plaintext pool for
// good once it carries bulk: from then on the copies and system calls of its
// bytes run beside the session's encryption instead of on its thread.
//
// Everything but the constructor runs on the socket's current io_context; the
// stream half reaches it through post().
#pragma once

#include <asio.hpp>

#include <deque>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "tunnel/hand_off.hpp"

namespace tandem::tunnel {

class PlainIoPool;

class PipeLink {
public:
    PipeLink(std::size_t upCapacity, BufferPool& pool) : up(upCapacity, pool), down(SIZE_MAX, pool), pool(pool) {}

    HandOff up;    // socket to stream; the socket half produces
    HandOff down;  // stream to socket; the stream half produces
    BufferPool& pool;  // where both halves take their buffers

    // What the socket half has to tell, gathered until the stream half takes it.
    struct News {
        std::size_t written = 0;  // bytes of `down` that reached the socket
        bool up = false;          // `up` has bytes or its end
        bool shut = false;        // the socket's sending side is shut
        bool failed = false;      // a socket error: the stream is to be reset
    };

    // `wake` is posted to `executor` once per batch of news. Its copies may
    // be destroyed on either thread, so it must hold nothing strongly.
    void connect(asio::any_io_executor executor, std::function<void()> wake);
    // The stream half is gone or finished: nothing more is posted.
    void disconnect();

    // `here`: the caller is on the stream half's thread, which then takes the
    // news at once (the lock released) instead of a turn of its loop later.
    template <class F>
    void tell(F&& add, bool here) {
        std::unique_lock<std::mutex> lock(mutex_);
        add(news_);
        if (posted_ || !executor_) return;
        posted_ = true;
        if (!here) {
            asio::post(*executor_, wake_);
            return;
        }
        auto wake = wake_;
        lock.unlock();
        wake();
    }
    News takeNews();

private:
    std::mutex mutex_;
    News news_;
    bool posted_ = false;
    std::optional<asio::any_io_executor> executor_;
    std::function<void()> wake_;
};

class PlainSocket : public std::enable_shared_from_this<PlainSocket> {
public:
    // A read or a write of this much marks the stream busy.
    static constexpr std::size_t kBusy = 64 * 1024;

    // `socket` is open and on `io`; `pool` takes it once busy (null: the
    // shared pool, if the machine has one).
    PlainSocket(asio::io_context& io, asio::ip::tcp::socket socket, std::shared_ptr<PipeLink> link,
                std::size_t readChunk, PlainIoPool* pool);
    ~PlainSocket();
    PlainSocket(const PlainSocket&) = delete;
    PlainSocket& operator=(const PlainSocket&) = delete;

    // Runs fn(*this) on the socket's thread, wherever the socket is by then.
    template <class F>
    void post(F&& fn) {
        std::lock_guard<std::mutex> lock(ioMutex_);
        asio::post(*io_, [self = shared_from_this(), fn = std::forward<F>(fn)]() mutable {
            // Posted just before a move: follow the socket.
            if (!self->onItsThread()) {
                self->post(std::move(fn));
                return;
            }
            fn(*self);
        });
    }

    // Runs fn(*this) at once when the socket is on this thread (it calls back
    // only through PipeLink::tell, which posts), else as post() does.
    template <class F>
    void run(F&& fn) {
        if (onItsThread()) fn(*this);
        else post(std::forward<F>(fn));
    }

    // From the stream half.
    void start();
    void wakeReader();  // `up` has room again
    void wakeWriter();  // `down` has bytes or its end
    // A zero linger when abortive, so that the local peer sees a reset.
    void close(bool abortive);

private:
    bool onItsThread();

    // Whether moving `bytes` at once makes the socket move to the pool.
    bool busy(std::size_t bytes) const;
    // While moving_: once no operation is in flight, the socket changes
    // io_context. Callers return right after it.
    void settleMove();
    void finishMove();
    // Reads while bytes are there, then waits for more without a buffer.
    void readMore();
    void onReadable(std::error_code ec);
    // After a read; whether to read again at once.
    bool onRead(std::error_code ec, std::size_t n);
    void offer();
    template <class F>
    void tell(F&& add) {
        // Until it moves, the socket is on the stream half's thread.
        link_->tell(std::forward<F>(add), !moved_);
    }
    void writeMore();
    void onWritten(std::error_code ec, std::size_t n);
    void dropWrites();
    void fail();

    std::mutex ioMutex_;
    asio::io_context* io_;  // where socket_ is; changes once, under ioMutex_, on the old thread
    asio::ip::tcp::socket socket_;
    std::shared_ptr<PipeLink> link_;
    const std::size_t readChunk_;
    PlainIoPool* pool_;
    bool closed_ = false;
    bool moving_ = false;
    bool moved_ = false;

    HandOff::Buffer readBuf_;  // only while bytes are read and not yet given
    bool reading_ = false;     // waiting for the socket to be readable
    bool holding_ = false;     // readBuf_ is full and waits for room in `up`
    bool readEnded_ = false;

    std::deque<HandOff::Buffer> writeBufs_;  // written in one gathered write; each goes once written
    std::size_t writeOffset_ = 0;            // into the first
    bool writing_ = false;
    bool shut_ = false;
};

}  // namespace tandem::tunnel

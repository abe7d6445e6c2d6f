// The socket half of a stream pipe: one plaintext TCP socket, read and
// written on a thread of the plaintext pool. It meets the stream half (on the
// session's thread) only through a PipeLink: two hand-offs of bytes and the
// news it sends back.
//
// Everything but the constructor runs on the socket's own io_context; the
// stream half reaches it by posting.
#pragma once

#include <asio.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "tunnel/hand_off.hpp"

namespace tandem::tunnel {

class PipeLink {
public:
    HandOff up;    // socket to stream; the socket half produces
    HandOff down;  // stream to socket; the stream half produces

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

    template <class F>
    void tell(F&& add) {
        std::lock_guard<std::mutex> lock(mutex_);
        add(news_);
        if (posted_ || !executor_) return;
        posted_ = true;
        asio::post(*executor_, wake_);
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
    // `socket` is open and already on its pool io_context.
    PlainSocket(asio::ip::tcp::socket socket, std::shared_ptr<PipeLink> link, std::size_t readChunk);
    PlainSocket(const PlainSocket&) = delete;
    PlainSocket& operator=(const PlainSocket&) = delete;

    // Posted by the stream half.
    void start();
    void wakeReader();  // `up` has room again
    void wakeWriter();  // `down` has bytes or its end
    // A zero linger when abortive, so that the local peer sees a reset.
    void close(bool abortive);

    asio::any_io_executor executor() { return socket_.get_executor(); }

private:
    void readMore();
    void onRead(std::error_code ec, std::size_t n);
    void offer();
    void writeMore();
    void onWritten(std::error_code ec, std::size_t n);
    void fail();

    asio::ip::tcp::socket socket_;
    std::shared_ptr<PipeLink> link_;
    const std::size_t readChunk_;
    bool closed_ = false;

    HandOff::Buffer readBuf_;
    bool reading_ = false;
    bool holding_ = false;  // readBuf_ is full and waits for room in `up`
    bool readEnded_ = false;

    HandOff::Buffer writeBuf_;
    std::size_t writeOffset_ = 0;
    bool writing_ = false;
    bool shut_ = false;
};

}  // namespace tandem::tunnel

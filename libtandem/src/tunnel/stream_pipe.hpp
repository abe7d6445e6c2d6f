// One TCP socket spliced to one session stream, both ways. The same class
// serves the client's local tunnel connections and the device's connections
// to its services.
//
// Backpressure: the socket is not read while the stream's send window is
// shut, and the peer's bytes are credited back (Stream::consumed) only once
// they were written to the socket, so a slow socket holds back its own stream
// and nothing else. A half close passes through both ways; an error on either
// side resets the other.
//
// Everything runs on the executor given to create(), which must be the
// stream's I/O thread.
#pragma once

#include <asio.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "session/stream.hpp"

namespace tandem::tunnel {

struct PipeLimits {
    // Socket reads go into a buffer of this size.
    std::size_t readChunk = 256 * 1024;
    // Bytes from the peer held for the socket. The peer's credit keeps it far
    // below this; a peer that sends past it breaks flow control and the stream
    // is reset.
    std::size_t maxQueued = 16 * 1024 * 1024;
};

class StreamPipe : public std::enable_shared_from_this<StreamPipe> {
public:
    using Done = std::function<void()>;

    // Takes the stream's events at once; what the peer sends before attach()
    // waits in the pipe (within the peer's credit). `onDone` is posted once,
    // when both directions have ended or the pipe was reset.
    static std::shared_ptr<StreamPipe> create(asio::any_io_executor executor,
                                              std::shared_ptr<session::Stream> stream, Done onDone,
                                              PipeLimits limits = {});
    ~StreamPipe();
    StreamPipe(const StreamPipe&) = delete;
    StreamPipe& operator=(const StreamPipe&) = delete;

    // Starts moving bytes. A pipe that has already ended closes the socket.
    void attach(asio::ip::tcp::socket socket);
    // Resets the stream and aborts the socket (the local peer sees a reset).
    void abort();
    bool finished() const { return done_; }

    // What is held for the socket, for tests and limits.
    std::size_t queuedBytes() const { return queue_.size() + (writing_.size() - writeOffset_); }

private:
    StreamPipe(asio::any_io_executor executor, std::shared_ptr<session::Stream> stream, Done onDone,
               PipeLimits limits);
    void installHandlers();

    // Socket to stream.
    void readMore();
    void onRead(std::error_code ec, std::size_t n);
    void pushUp();
    void maybeHalfClose();

    // Stream to socket.
    void onData(asio::const_buffer data);
    void onEnd();
    void scheduleFlush();
    void flush();
    void onWritten(std::error_code ec, std::size_t n);

    void onStreamReset();
    void fail();
    void maybeFinish();
    void finish(bool abortive);

    asio::any_io_executor executor_;
    std::shared_ptr<session::Stream> stream_;
    Done onDone_;
    PipeLimits limits_;
    std::optional<asio::ip::tcp::socket> socket_;
    bool done_ = false;

    std::vector<char> readBuf_;
    std::size_t upStart_ = 0, upEnd_ = 0;  // read bytes the stream has not taken yet
    bool reading_ = false;
    bool upEof_ = false;
    bool upClosed_ = false;  // halfClose sent

    std::vector<char> queue_;    // from the peer, not yet handed to the socket
    std::vector<char> writing_;  // handed to the socket; written up to writeOffset_
    std::size_t writeOffset_ = 0;
    bool writeActive_ = false;
    bool flushPosted_ = false;
    bool downEnd_ = false;   // the peer half closed
    bool downShut_ = false;  // the socket's sending side is shut
};

}  // namespace tandem::tunnel

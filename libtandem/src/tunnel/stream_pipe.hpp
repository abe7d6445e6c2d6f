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
// The stream half runs on the executor given to create(), which must be the
// stream's I/O thread; the socket half (PlainSocket) starts there too and
// moves to a thread of the plaintext pool once the stream is busy. Bytes
// cross between the two through bounded hand-offs. The peer's bytes are still credited only once the
// socket took them, so the credit window bounds what waits for a socket.
#pragma once

#include <asio.hpp>

#include <cstddef>
#include <functional>
#include <memory>

#include "session/stream.hpp"
#include "tunnel/hand_off.hpp"
#include "wire/frame.hpp"

namespace tandem::tunnel {

class PipeLink;
class PlainSocket;
class PlainIoPool;
class BufferPool;

struct PipeLimits {
    // Socket reads go into buffers of this size; at most upChunks of them
    // wait for the stream, besides the two in the threads' hands. A whole
    // number of full data frames, so that a full read leaves no small frame
    // (and small record) behind.
    std::size_t readChunk = 4 * wire::kRecordPayload;
    std::size_t upChunks = 4;
    // Bytes from the peer held for the socket. The peer's credit keeps it far
    // below this; a peer that sends past it breaks flow control and the stream
    // is reset.
    std::size_t maxQueued = 16 * 1024 * 1024;
    // Where a busy stream's socket moves; null: the process's shared pool.
    PlainIoPool* pool = nullptr;
    // Where the buffers of both ways come from; null: the process's shared one.
    BufferPool* buffers = nullptr;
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

    // Starts moving bytes; `socket` is on the executor's io_context. A pipe
    // that has already ended closes the socket.
    void attach(asio::ip::tcp::socket socket);
    // Resets the stream and aborts the socket (the local peer sees a reset).
    void abort();
    bool finished() const { return done_; }

    // Bytes from the peer not yet taken by the socket, for tests and limits.
    std::size_t queuedBytes() const { return held_; }

private:
    StreamPipe(asio::any_io_executor executor, std::shared_ptr<session::Stream> stream, Done onDone,
               PipeLimits limits);
    void installHandlers();
    // The socket half's news, on our thread.
    void onNews();
    template <class F>
    void toSocket(F&& fn);

    // Socket to stream.
    void pushUp();
    void maybeHalfClose();

    // Stream to socket.
    void onData(asio::const_buffer data);
    void onEnd();

    void onStreamReset();
    void fail();
    void maybeFinish();
    void finish(bool abortive);

    asio::any_io_executor executor_;
    std::shared_ptr<session::Stream> stream_;
    Done onDone_;
    PipeLimits limits_;
    std::shared_ptr<PipeLink> link_;
    std::shared_ptr<PlainSocket> socket_;
    bool done_ = false;

    // Taken from the socket half; offered to the stream from upOffset_. The
    // stream may send from it where it lies, and keeps it until then.
    std::shared_ptr<HandOff::Buffer> up_;
    std::size_t upOffset_ = 0;
    bool upBlocked_ = false;   // the stream took less than offered: wait for writable()
    bool upEnded_ = false;     // the socket reached EOF and everything before it went up
    bool upClosed_ = false;    // halfClose sent

    std::size_t held_ = 0;     // handed to the socket half, not yet written
    bool downEnd_ = false;     // the peer half closed
    bool downShut_ = false;    // the socket's sending side is shut
};

}  // namespace tandem::tunnel

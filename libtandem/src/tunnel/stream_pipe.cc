#include "tunnel/stream_pipe.hpp"

#include <algorithm>
#include <cstring>

namespace tandem::tunnel {

std::shared_ptr<StreamPipe> StreamPipe::create(asio::any_io_executor executor,
                                               std::shared_ptr<session::Stream> stream, Done onDone,
                                               PipeLimits limits) {
    std::shared_ptr<StreamPipe> pipe(
        new StreamPipe(std::move(executor), std::move(stream), std::move(onDone), limits));
    pipe->installHandlers();
    return pipe;
}

StreamPipe::StreamPipe(asio::any_io_executor executor, std::shared_ptr<session::Stream> stream,
                       Done onDone, PipeLimits limits)
    : executor_(std::move(executor)),
      stream_(std::move(stream)),
      onDone_(std::move(onDone)),
      limits_(limits) {
    limits_.readChunk = std::max<std::size_t>(limits_.readChunk, 1);
}

StreamPipe::~StreamPipe() {
    // The stream keeps its handlers, which hold only a weak reference to us.
    if (!done_ && stream_) stream_->reset();
}

void StreamPipe::installHandlers() {
    std::weak_ptr<StreamPipe> weak = weak_from_this();
    session::Stream::Handlers h;
    h.data = [weak](asio::const_buffer data) {
        if (auto self = weak.lock()) self->onData(data);
    };
    h.end = [weak] {
        if (auto self = weak.lock()) self->onEnd();
    };
    h.reset = [weak](TandemClientError) {
        if (auto self = weak.lock()) self->onStreamReset();
    };
    h.writable = [weak] {
        if (auto self = weak.lock()) self->pushUp();
    };
    stream_->setHandlers(std::move(h));
}

void StreamPipe::attach(asio::ip::tcp::socket socket) {
    if (done_ || socket_) {
        std::error_code ec;
        socket.close(ec);
        return;
    }
    socket_.emplace(std::move(socket));
    std::error_code ec;
    socket_->set_option(asio::ip::tcp::no_delay(true), ec);
    readBuf_.resize(limits_.readChunk);
    readMore();
    flush();
}

void StreamPipe::abort() {
    if (done_) return;
    stream_->reset();
    finish(true);
}

// ---- socket to stream ----

void StreamPipe::readMore() {
    if (done_ || !socket_ || reading_ || upEof_ || upStart_ < upEnd_) return;
    reading_ = true;
    socket_->async_read_some(asio::buffer(readBuf_),
                             [self = shared_from_this()](std::error_code ec, std::size_t n) {
                                 self->onRead(ec, n);
                             });
}

void StreamPipe::onRead(std::error_code ec, std::size_t n) {
    reading_ = false;
    if (done_) return;
    if (ec == asio::error::eof) {
        upEof_ = true;
        maybeHalfClose();
        return;
    }
    if (ec) {
        fail();
        return;
    }
    upStart_ = 0;
    upEnd_ = n;
    pushUp();
}

void StreamPipe::pushUp() {
    while (!done_ && upStart_ < upEnd_) {
        std::size_t offered = upEnd_ - upStart_;
        std::size_t took = stream_->write(asio::buffer(readBuf_.data() + upStart_, offered));
        if (done_) return;  // the write ended the stream
        upStart_ += std::min(took, offered);
        if (took < offered) return;  // writable() brings us back
    }
    if (done_) return;
    readMore();
}

void StreamPipe::maybeHalfClose() {
    if (done_ || !upEof_ || upClosed_ || upStart_ < upEnd_) return;
    upClosed_ = true;
    stream_->halfClose();
    maybeFinish();
}

// ---- stream to socket ----

void StreamPipe::onData(asio::const_buffer data) {
    if (done_ || data.size() == 0) return;
    if (downEnd_ || queuedBytes() + data.size() > limits_.maxQueued) {
        // Past the credit we granted, or after the end: the peer broke flow control.
        fail();
        return;
    }
    const char* p = static_cast<const char*>(data.data());
    queue_.insert(queue_.end(), p, p + data.size());
    // The session hands over one frame at a time; the frames of one turn go
    // to the socket in one write.
    scheduleFlush();
}

void StreamPipe::scheduleFlush() {
    if (flushPosted_ || writeActive_ || !socket_) return;
    flushPosted_ = true;
    asio::post(executor_, [self = shared_from_this()] {
        self->flushPosted_ = false;
        self->flush();
    });
}

void StreamPipe::onEnd() {
    if (done_) return;
    downEnd_ = true;
    flush();
}

void StreamPipe::flush() {
    if (done_ || !socket_ || writeActive_) return;
    if (writeOffset_ == writing_.size()) {
        writing_.clear();
        writeOffset_ = 0;
        std::swap(writing_, queue_);  // both keep their capacity
    }
    if (writing_.empty()) {
        if (downEnd_ && !downShut_) {
            downShut_ = true;
            std::error_code ec;
            socket_->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
            maybeFinish();
        }
        return;
    }
    writeActive_ = true;
    socket_->async_write_some(
        asio::buffer(writing_.data() + writeOffset_, writing_.size() - writeOffset_),
        [self = shared_from_this()](std::error_code ec, std::size_t n) { self->onWritten(ec, n); });
}

void StreamPipe::onWritten(std::error_code ec, std::size_t n) {
    writeActive_ = false;
    if (done_) return;
    if (ec) {
        fail();
        return;
    }
    writeOffset_ += n;
    stream_->consumed(n);
    flush();
}

// ---- ending ----

void StreamPipe::onStreamReset() {
    if (done_) return;
    finish(true);
}

void StreamPipe::fail() {
    if (done_) return;
    stream_->reset();
    finish(true);
}

void StreamPipe::maybeFinish() {
    if (upClosed_ && downShut_) finish(false);
}

void StreamPipe::finish(bool abortive) {
    if (done_) return;
    done_ = true;
    if (socket_) {
        std::error_code ec;
        // A zero linger makes close send a reset, so the local peer sees the failure.
        if (abortive) socket_->set_option(asio::socket_base::linger(true, 0), ec);
        socket_->close(ec);
    }
    // The buffers of operations still in flight stay until the destructor.
    std::vector<char>().swap(queue_);
    upStart_ = upEnd_ = 0;
    if (onDone_) asio::post(executor_, std::move(onDone_));
    onDone_ = nullptr;
}

}  // namespace tandem::tunnel

#include "tunnel/stream_pipe.hpp"

#include <algorithm>

#include "tunnel/plain_socket.hpp"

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
      limits_(limits),
      link_(std::make_shared<PipeLink>(
          std::max<std::size_t>(limits.readChunk, 1) * std::max<std::size_t>(limits.upChunks, 1),
          limits.buffers ? *limits.buffers : BufferPool::shared())) {
    limits_.readChunk = std::max<std::size_t>(limits_.readChunk, 1);
}

StreamPipe::~StreamPipe() {
    link_->disconnect();
    up_.reset();
    if (done_) return;
    // The stream keeps its handlers, which hold only a weak reference to us.
    if (stream_) stream_->reset();
    toSocket([](PlainSocket& s) { s.close(true); });
}

void StreamPipe::installHandlers() {
    std::weak_ptr<StreamPipe> weak = weak_from_this();
    // Posted from the socket's thread, and maybe dropped there: only a weak reference.
    link_->connect(executor_, [weak] {
        if (auto self = weak.lock()) self->onNews();
    });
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
        if (auto self = weak.lock()) {
            self->upBlocked_ = false;
            self->pushUp();
        }
    };
    stream_->setHandlers(std::move(h));
}

template <class F>
void StreamPipe::toSocket(F&& fn) {
    // While the socket shares our thread, a post would only cost a turn of the loop.
    if (socket_) socket_->run(std::forward<F>(fn));
}

void StreamPipe::attach(asio::ip::tcp::socket socket) {
    if (done_ || socket_) {
        std::error_code ec;
        socket.close(ec);
        return;
    }
    std::error_code ec;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    auto& io = static_cast<asio::io_context&>(asio::query(socket.get_executor(), asio::execution::context));
    socket_ = std::make_shared<PlainSocket>(io, std::move(socket), link_, limits_.readChunk, limits_.pool);
    toSocket([](PlainSocket& s) { s.start(); });
}

void StreamPipe::abort() {
    if (done_) return;
    stream_->reset();
    finish(true);
}

void StreamPipe::onNews() {
    if (done_) return;
    const PipeLink::News news = link_->takeNews();
    if (news.written) {
        held_ -= std::min(held_, news.written);
        stream_->consumed(news.written);
        if (done_) return;
    }
    if (news.failed) {
        fail();
        return;
    }
    if (news.up && !upBlocked_) pushUp();
    if (done_) return;
    if (news.shut) {
        downShut_ = true;
        maybeFinish();
    }
}

// ---- socket to stream ----

void StreamPipe::pushUp() {
    while (!done_) {
        if (!up_ || upOffset_ == up_->size()) {
            bool wakeReader = false;
            upOffset_ = 0;
            up_.reset();
            HandOff::Buffer next;
            const HandOff::Take took = link_->up.take(next, wakeReader);
            if (took == HandOff::Take::Bytes) up_ = link_->pool.share(std::move(next));
            if (wakeReader) {
                toSocket([](PlainSocket& s) { s.wakeReader(); });
                // The socket half may have given its news at once and run this loop itself.
                if (done_ || upBlocked_) return;
                if (took == HandOff::Take::Bytes && (!up_ || upOffset_ == up_->size())) continue;
            }
            if (took == HandOff::Take::Nothing) return;  // news brings us back
            if (took == HandOff::Take::Ended) {
                upEnded_ = true;
                maybeHalfClose();
                return;
            }
        }
        const std::size_t offered = up_->size() - upOffset_;
        const std::size_t took = stream_->writeLent(asio::buffer(up_->data() + upOffset_, offered), up_);
        if (done_) return;  // the write ended the stream
        upOffset_ += std::min(took, offered);
        if (took < offered) {
            upBlocked_ = true;  // writable() brings us back
            return;
        }
    }
}

void StreamPipe::maybeHalfClose() {
    if (done_ || !upEnded_ || upClosed_) return;
    upClosed_ = true;
    stream_->halfClose();
    maybeFinish();
}

// ---- stream to socket ----

void StreamPipe::onData(asio::const_buffer data) {
    if (done_ || data.size() == 0) return;
    if (downEnd_ || held_ + data.size() > limits_.maxQueued) {
        // Past the credit we granted, or after the end: the peer broke flow control.
        fail();
        return;
    }
    held_ += data.size();
    // The session hands over one frame at a time; the socket half takes what
    // gathered since its last write in one go.
    if (link_->down.append(static_cast<const char*>(data.data()), data.size()))
        toSocket([](PlainSocket& s) { s.wakeWriter(); });
}

void StreamPipe::onEnd() {
    if (done_) return;
    downEnd_ = true;
    if (link_->down.end()) toSocket([](PlainSocket& s) { s.wakeWriter(); });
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
    link_->disconnect();
    toSocket([abortive](PlainSocket& s) { s.close(abortive); });
    // What still waits in the hand-offs will never move; in-flight buffers
    // stay with the socket half until its operations complete.
    link_->up.clear();
    link_->down.clear();
    up_.reset();
    upOffset_ = 0;
    held_ = 0;
    if (onDone_) asio::post(executor_, std::move(onDone_));
    onDone_ = nullptr;
}

}  // namespace tandem::tunnel

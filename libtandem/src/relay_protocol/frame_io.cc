/*
 * Moves length-prefixed frames over a TLS stream. A read is two exact reads, header then body,
 * into state that the handlers share; writes pass through a queue that has one async_write in
 * flight at a time, since overlapping writes could mix their bytes. Callers must likewise let one
 * readFrame() complete before starting the next on the same socket.
 */
#include "relay_protocol/frame_io.hpp"

#include <array>

namespace tandem::relay {

void readFrame(std::shared_ptr<TlsSocket> socket, std::function<void(std::error_code, Parsed)> done) {
    struct State {
        std::array<unsigned char, kFrameHeaderSize> header{};
        std::string body;
        std::function<void(std::error_code, Parsed)> done;
    };
    auto state = std::make_shared<State>();
    state->done = std::move(done);
    TlsSocket& s = *socket;
    asio::async_read(s, asio::buffer(state->header), [socket, state](std::error_code ec, std::size_t) {
        if (ec) return state->done(ec, Parsed{});
        const std::size_t n = frameBodyLength(state->header.data());
        if (n == 0)
            return state->done(std::make_error_code(std::errc::protocol_error), Parsed{std::nullopt, "bad frame length"});
        state->body.resize(n);
        TlsSocket& s2 = *socket;
        asio::async_read(s2, asio::buffer(state->body), [socket, state](std::error_code ec2, std::size_t) {
            if (ec2) return state->done(ec2, Parsed{});
            state->done({}, parseMessage(state->body));
        });
    });
}

void FrameWriter::send(const Message& message, std::function<void(std::error_code)> done) {
    std::string frame = encodeFrame(message);
    if (frame.empty()) {
        // Posted, so that the callback does not run inside send(); frames already queued are
        // unaffected.
        if (done) asio::post(socket_->get_executor(), [done] { done(std::make_error_code(std::errc::invalid_argument)); });
        return;
    }
    // Appending to a deque leaves references to its elements valid, so the front frame can be in
    // flight meanwhile.
    queue_.push_back(Item{std::move(frame), std::move(done)});
    if (!writing_) writeNext();
}

void FrameWriter::writeNext() {
    if (queue_.empty()) {
        writing_ = false;
        return;
    }
    writing_ = true;
    auto self = shared_from_this();
    asio::async_write(*socket_, asio::buffer(queue_.front().frame), [self](std::error_code ec, std::size_t) {
        // Taken off the queue before its callback runs. writing_ is still true then, so a send()
        // from the callback only queues, and writeNext() below picks it up.
        Item item = std::move(self->queue_.front());
        self->queue_.pop_front();
        if (item.done) item.done(ec);
        if (ec) {
            // The connection is broken: fail what is left, in order.
            auto rest = std::move(self->queue_);
            self->queue_.clear();
            // Cleared before the callbacks, so that a send() from one of them starts a write of
            // its own.
            self->writing_ = false;
            for (auto& r : rest)
                if (r.done) r.done(ec);
            return;
        }
        self->writeNext();
    });
}

}  // namespace tandem::relay

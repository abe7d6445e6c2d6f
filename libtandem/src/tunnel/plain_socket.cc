#include "tunnel/plain_socket.hpp"

#include <utility>

#include "tunnel/plain_io_pool.hpp"

namespace tandem::tunnel {

void PipeLink::connect(asio::any_io_executor executor, std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(mutex_);
    executor_ = std::move(executor);
    wake_ = std::move(wake);
}

void PipeLink::disconnect() {
    std::lock_guard<std::mutex> lock(mutex_);
    executor_.reset();
    wake_ = nullptr;
}

PipeLink::News PipeLink::takeNews() {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_ = false;
    return std::exchange(news_, News{});
}

PlainSocket::PlainSocket(asio::io_context& io, asio::ip::tcp::socket socket, std::shared_ptr<PipeLink> link,
                         std::size_t readChunk, PlainIoPool* pool)
    : io_(&io), socket_(std::move(socket)), link_(std::move(link)), readChunk_(readChunk), pool_(pool) {}

bool PlainSocket::onItsThread() {
    std::lock_guard<std::mutex> lock(ioMutex_);
    return io_->get_executor().running_in_this_thread();
}

// ---- moving to the pool ----

bool PlainSocket::busy(std::size_t bytes) const {
    return !moved_ && !closed_ && bytes >= std::min(readChunk_, kBusy) && (pool_ || PlainIoPool::shared());
}

void PlainSocket::settleMove() {
    if (!moving_) return;
    std::error_code e;
    // What is in flight completes here first; the last completion moves.
    if (reading_ || writing_) socket_.cancel(e);
    else finishMove();
}

void PlainSocket::finishMove() {
    moving_ = false;
    if (closed_) return;
    asio::io_context& target = (pool_ ? pool_ : PlainIoPool::shared())->next();
    std::error_code ec;
    const auto protocol = socket_.local_endpoint(ec).protocol();
    asio::ip::tcp::socket there(target);
    if (!ec) {
        const auto fd = socket_.release(ec);
        if (!ec) there.assign(protocol, fd, ec);
    }
    if (ec) {
        fail();
        return;
    }
    socket_ = std::move(there);
    {
        std::lock_guard<std::mutex> lock(ioMutex_);
        io_ = &target;
    }
    moved_ = true;
    post([](PlainSocket& s) { s.start(); });
}

void PlainSocket::start() {
    readMore();
    writeMore();
}

// ---- socket to stream ----

void PlainSocket::readMore() {
    if (closed_ || moving_ || reading_ || holding_ || readEnded_) return;
    reading_ = true;
    // The buffer is taken when the first read is made, and comes back from
    // the stream half by the hand-off's swaps after that.
    readBuf_.resize(readChunk_);
    socket_.async_read_some(asio::buffer(readBuf_), [self = shared_from_this()](std::error_code ec, std::size_t n) {
        self->onRead(ec, n);
    });
}

void PlainSocket::onRead(std::error_code ec, std::size_t n) {
    reading_ = false;
    if (closed_) {
        HandOff::Buffer().swap(readBuf_);
        return;
    }
    if (moving_ && ec == asio::error::operation_aborted) {
        settleMove();
        return;
    }
    if (ec == asio::error::eof) {
        readEnded_ = true;
        HandOff::Buffer().swap(readBuf_);
        if (link_->up.end()) tell([](PipeLink::News& n) { n.up = true; });
        settleMove();
        return;
    }
    if (ec) {
        fail();
        return;
    }
    readBuf_.resize(n);
    if (busy(n)) moving_ = true;
    offer();
    settleMove();
}

void PlainSocket::offer() {
    bool wake = false;
    if (!link_->up.give(readBuf_, wake)) {
        holding_ = true;
        return;
    }
    holding_ = false;
    if (wake) tell([](PipeLink::News& n) { n.up = true; });
    readMore();
}

void PlainSocket::wakeReader() {
    if (closed_ || !holding_) return;
    offer();
}

// ---- stream to socket ----

void PlainSocket::wakeWriter() { writeMore(); }

void PlainSocket::writeMore() {
    if (closed_ || moving_ || writing_ || shut_) return;
    if (writeOffset_ == writeBuf_.size()) {
        bool ignored = false;
        writeOffset_ = 0;
        switch (link_->down.take(writeBuf_, ignored)) {
            case HandOff::Take::Bytes:
                if (busy(writeBuf_.size())) {
                    moving_ = true;
                    settleMove();  // the write starts there
                    return;
                }
                break;
            case HandOff::Take::Nothing:
                return;  // wakeWriter() brings us back
            case HandOff::Take::Ended: {
                shut_ = true;
                std::error_code e;
                socket_.shutdown(asio::ip::tcp::socket::shutdown_send, e);
                HandOff::Buffer().swap(writeBuf_);
                tell([](PipeLink::News& n) { n.shut = true; });
                return;
            }
        }
    }
    writing_ = true;
    socket_.async_write_some(asio::buffer(writeBuf_.data() + writeOffset_, writeBuf_.size() - writeOffset_),
                             [self = shared_from_this()](std::error_code ec, std::size_t n) {
                                 self->onWritten(ec, n);
                             });
}

void PlainSocket::onWritten(std::error_code ec, std::size_t n) {
    writing_ = false;
    if (closed_) {
        HandOff::Buffer().swap(writeBuf_);
        return;
    }
    if (moving_ && ec == asio::error::operation_aborted) {
        settleMove();
        return;
    }
    if (ec) {
        fail();
        return;
    }
    writeOffset_ += n;
    // Credit goes back only for what the socket took.
    tell([n](PipeLink::News& news) { news.written += n; });
    if (moving_) {
        settleMove();
        return;
    }
    writeMore();
}

// ---- ending ----

void PlainSocket::fail() {
    tell([](PipeLink::News& n) { n.failed = true; });
    // The stream half answers with close(true); until then nothing more moves.
    closed_ = true;
    std::error_code e;
    socket_.cancel(e);
}

void PlainSocket::close(bool abortive) {
    std::error_code e;
    // A zero linger makes close send a reset, so the local peer sees the failure.
    if (abortive) socket_.set_option(asio::socket_base::linger(true, 0), e);
    socket_.close(e);
    closed_ = true;
    // Buffers of operations still in flight go when those complete.
    if (!reading_) HandOff::Buffer().swap(readBuf_);
    if (!writing_) HandOff::Buffer().swap(writeBuf_);
}

}  // namespace tandem::tunnel

#include "tunnel/plain_socket.hpp"

#include <utility>

#include "core/socket_move.hpp"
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

PlainSocket::~PlainSocket() {
    link_->pool.give(readBuf_);
    dropWrites();
}

void PlainSocket::dropWrites() {
    for (auto& b : writeBufs_) link_->pool.give(b);
    writeBufs_.clear();
    writeOffset_ = 0;
}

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
    asio::ip::tcp::socket there = moveSocket(socket_, target, ec);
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
    // Reads are tried at once and waited for only when the socket has nothing.
    std::error_code e;
    socket_.non_blocking(true, e);
    readMore();
    // A first read of bulk may have moved the socket already; its new
    // thread starts over there.
    if (onItsThread()) writeMore();
}

// ---- socket to stream ----

namespace {
// Reads in one go before the socket lets the other sockets of its thread have a turn.
constexpr int kReadsPerTurn = 16;
}  // namespace

void PlainSocket::readMore() {
    for (int reads = 0; !(closed_ || moving_ || reading_ || holding_ || readEnded_); ++reads) {
        if (reads == kReadsPerTurn) {
            post([](PlainSocket& s) { s.readMore(); });
            return;
        }
        // The buffer is taken only now that bytes may be there.
        if (readBuf_.capacity() < readChunk_) readBuf_ = link_->pool.take(readChunk_);
        readBuf_.resize(readChunk_);
        std::error_code ec;
        const std::size_t n = socket_.read_some(asio::buffer(readBuf_), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            // Nothing there: wait without holding a buffer. The wait is made
            // only after a read found nothing, so it cannot miss bytes that
            // came before it.
            link_->pool.give(readBuf_);
            reading_ = true;
            socket_.async_wait(asio::ip::tcp::socket::wait_read,
                               [self = shared_from_this()](std::error_code ec) { self->onReadable(ec); });
            return;
        }
        if (!onRead(ec, n)) return;
    }
}

void PlainSocket::onReadable(std::error_code ec) {
    reading_ = false;
    if (closed_) return;
    if (moving_ && ec == asio::error::operation_aborted) {
        settleMove();
        return;
    }
    if (ec) {
        fail();
        return;
    }
    readMore();
}

bool PlainSocket::onRead(std::error_code ec, std::size_t n) {
    if (ec == asio::error::eof) {
        readEnded_ = true;
        link_->pool.give(readBuf_);
        if (link_->up.end()) tell([](PipeLink::News& n) { n.up = true; });
        settleMove();
        return false;
    }
    if (ec) {
        fail();
        return false;
    }
    readBuf_.resize(n);
    if (busy(n)) moving_ = true;
    offer();
    if (moving_) {
        settleMove();
        return false;
    }
    return true;
}

void PlainSocket::offer() {
    bool wake = false;
    if (!link_->up.give(readBuf_, wake)) {
        holding_ = true;
        return;
    }
    holding_ = false;
    if (wake) tell([](PipeLink::News& n) { n.up = true; });
}

void PlainSocket::wakeReader() {
    if (closed_ || !holding_) return;
    offer();
    readMore();
}

// ---- stream to socket ----

void PlainSocket::wakeWriter() { writeMore(); }

void PlainSocket::writeMore() {
    if (closed_ || moving_ || writing_ || shut_) return;
    if (writeBufs_.empty()) {
        bool ignored = false;
        writeOffset_ = 0;
        switch (link_->down.takeAll(writeBufs_, ignored)) {
            case HandOff::Take::Bytes: {
                std::size_t bytes = 0;
                for (const auto& b : writeBufs_) bytes += b.size();
                if (busy(bytes)) {
                    moving_ = true;
                    settleMove();  // the write starts there
                    return;
                }
                break;
            }
            case HandOff::Take::Nothing:
                return;  // wakeWriter() brings us back
            case HandOff::Take::Ended: {
                shut_ = true;
                std::error_code e;
                socket_.shutdown(asio::ip::tcp::socket::shutdown_send, e);
                tell([](PipeLink::News& n) { n.shut = true; });
                return;
            }
        }
    }
    // Everything that gathered goes in one system call.
    std::vector<asio::const_buffer> out;
    out.reserve(writeBufs_.size());
    for (const auto& b : writeBufs_) out.emplace_back(b.data(), b.size());
    out.front() += writeOffset_;
    writing_ = true;
    socket_.async_write_some(out, [self = shared_from_this()](std::error_code ec, std::size_t n) {
        self->onWritten(ec, n);
    });
}

void PlainSocket::onWritten(std::error_code ec, std::size_t n) {
    writing_ = false;
    if (closed_) {
        dropWrites();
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
    // Buffers go back as soon as they are written.
    writeOffset_ += n;
    while (!writeBufs_.empty() && writeOffset_ >= writeBufs_.front().size()) {
        writeOffset_ -= writeBufs_.front().size();
        link_->pool.give(writeBufs_.front());
        writeBufs_.pop_front();
    }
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
    // A read never has a buffer in flight; a write's goes when it completes.
    link_->pool.give(readBuf_);
    if (!writing_) dropWrites();
}

}  // namespace tandem::tunnel

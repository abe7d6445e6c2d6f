#include <algorithm>
#include <mutex>
#include <vector>

#include "core/byte_stream.hpp"
#include "core/socket_move.hpp"

namespace tandem {
namespace {

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

class TcpCore;

// Keeps the streams that moved away from this io_context, so that when the
// io_context goes their waiting handlers go with it, as a socket's own
// operations would; without it they would be posted to a destroyed context.
class MovedStreams final : public asio::execution_context::service {
public:
    using key_type = MovedStreams;
    static inline asio::execution_context::id id;
    explicit MovedStreams(asio::execution_context& owner) : service(owner) {}
    void add(const std::shared_ptr<TcpCore>& core);
    void shutdown() override;

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<TcpCore>> cores_;
};

// The socket and its state, held by every operation in flight so that it
// outlives the stream that a completion may end.
//
// Until it moves, everything runs on the session's thread ("home"). After
// it, the socket lives on a thread of another io_context ("away") that does
// every system call; the session's thread only starts operations and runs
// their completions, which come back to it in a post.
class TcpCore : public std::enable_shared_from_this<TcpCore> {
public:
    TcpCore(asio::ip::tcp::socket socket, std::function<asio::io_context*()> away)
        : socket_(std::move(socket)),
          home_(static_cast<asio::io_context&>(asio::query(socket_.get_executor(), asio::execution::context))),
          away_(std::move(away)) {}

    asio::any_io_executor executor() { return home_.get_executor(); }

    void readSome(asio::mutable_buffer buffer, ByteStream::Handler handler) {
        start(false, buffer, std::move(handler));
    }
    void writeSome(asio::const_buffer buffer, ByteStream::Handler handler) {
        // Kept as a mutable view only to share the code; a write never writes to it.
        start(true, asio::mutable_buffer(const_cast<void*>(buffer.data()), buffer.size()), std::move(handler));
    }

    bool offload() {
        if (moved_ || moving_) return true;
        if (closed_ || !away_) return false;
        target_ = away_();
        if (!target_) return false;  // nowhere to go: it stays
        moving_ = true;
        // What is in flight completes (or is cancelled and parked) first; the last one moves.
        std::error_code e;
        if (reading_ || writing_) socket_.cancel(e);
        else finishMove();
        return true;
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        if (!moved_) {
            shutAndClose(socket_);
            return;
        }
        asio::post(socket_.get_executor(), [self = shared_from_this()] { shutAndClose(self->socket_); });
    }

    // The home io_context is going: its handlers go now, and nothing more is posted to it.
    void abandon() {
        ByteStream::Handler read, write;
        std::unique_ptr<WorkGuard> readWork, writeWork;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            homeOpen_ = false;
            read = std::move(awayRead_.handler);
            write = std::move(awayWrite_.handler);
            readWork = std::move(awayRead_.work);
            writeWork = std::move(awayWrite_.work);
        }
        asio::post(socket_.get_executor(), [self = shared_from_this()] { shutAndClose(self->socket_); });
    }

private:
    // An operation that came while the socket was moving (or one the move
    // cancelled): it starts again where the socket is next.
    struct Parked {
        asio::mutable_buffer buffer;
        ByteStream::Handler handler;  // none: no operation parked
    };
    // An operation running away from home.
    struct Away {
        ByteStream::Handler handler;
        std::unique_ptr<WorkGuard> work;  // the home loop stays up while it runs, as for its own sockets
    };

    static void shutAndClose(asio::ip::tcp::socket& s) {
        std::error_code ec;
        s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        s.close(ec);
    }

    void start(bool write, asio::mutable_buffer buffer, ByteStream::Handler handler) {
        if (moved_) return awayOp(write, buffer, std::move(handler));
        if (moving_) {
            (write ? write_ : read_) = Parked{buffer, std::move(handler)};
            return;
        }
        (write ? writing_ : reading_) = true;
        auto done = [self = shared_from_this(), write, buffer, handler = std::move(handler)](
                        std::error_code ec, std::size_t n) mutable {
            (write ? self->writing_ : self->reading_) = false;
            self->homeDone(write, buffer, std::move(handler), ec, n);
        };
        if (write) socket_.async_write_some(asio::const_buffer(buffer), std::move(done));
        else socket_.async_read_some(buffer, std::move(done));
    }

    void homeDone(bool write, asio::mutable_buffer buffer, ByteStream::Handler handler, std::error_code ec,
                  std::size_t n) {
        if (moving_ && !closed_ && ec == asio::error::operation_aborted) {
            // Cancelled by the move: it runs again over there.
            (write ? write_ : read_) = Parked{buffer, std::move(handler)};
            settle();
            return;
        }
        handler(ec, n);
        settle();
    }

    void settle() {
        if (moving_ && !reading_ && !writing_) finishMove();
    }

    void finishMove() {
        moving_ = false;
        std::error_code ec;
        if (!closed_) {
            asio::ip::tcp::socket there = moveSocket(socket_, *target_, ec);
            if (!ec) {
                socket_ = std::move(there);
                moved_ = true;
                asio::use_service<MovedStreams>(static_cast<asio::execution_context&>(home_)).add(shared_from_this());
            }
        }
        // Parked operations start where the socket is now; on a failed move
        // they fail as the socket's own would, with the socket's error.
        for (const bool write : {false, true}) {
            Parked op = std::exchange(write ? write_ : read_, Parked{});
            if (!op.handler) continue;
            if (moved_) {
                awayOp(write, op.buffer, std::move(op.handler));
            } else {
                if (!ec) ec = closed_ ? asio::error::operation_aborted : asio::error::bad_descriptor;
                asio::post(home_, [h = std::move(op.handler), ec] { h(ec, 0); });
            }
        }
    }

    void awayOp(bool write, asio::mutable_buffer buffer, ByteStream::Handler handler) {
        Away& slot = write ? awayWrite_ : awayRead_;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            slot.handler = std::move(handler);
            slot.work = std::make_unique<WorkGuard>(home_.get_executor());
        }
        asio::post(socket_.get_executor(), [self = shared_from_this(), buffer, write] {
            auto done = [self, write](std::error_code ec, std::size_t n) { self->awayDone(write, ec, n); };
            if (write) self->socket_.async_write_some(asio::const_buffer(buffer), done);
            else self->socket_.async_read_some(buffer, done);
        });
    }

    // On the away thread.
    void awayDone(bool write, std::error_code ec, std::size_t n) {
        Away& slot = write ? awayWrite_ : awayRead_;
        std::unique_ptr<WorkGuard> work;
        std::lock_guard<std::mutex> lock(mutex_);
        // Posted under the lock: abandon() cannot run between the check and the post.
        if (homeOpen_ && slot.handler)
            asio::post(home_, [h = std::move(slot.handler), ec, n] { h(ec, n); });
        slot.handler = nullptr;
        work = std::move(slot.work);  // released after the post, which holds the loop itself
    }

    asio::ip::tcp::socket socket_;
    asio::io_context& home_;
    std::function<asio::io_context*()> away_;
    asio::io_context* target_ = nullptr;  // where the socket moves, once it does
    // On the home thread.
    bool reading_ = false;
    bool writing_ = false;
    bool moving_ = false;
    bool moved_ = false;
    bool closed_ = false;
    Parked read_, write_;
    // Shared with the away thread.
    std::mutex mutex_;
    bool homeOpen_ = true;
    Away awayRead_, awayWrite_;
};

void MovedStreams::add(const std::shared_ptr<TcpCore>& core) {
    std::lock_guard<std::mutex> lock(mutex_);
    cores_.erase(std::remove_if(cores_.begin(), cores_.end(), [](const auto& w) { return w.expired(); }),
                 cores_.end());
    cores_.push_back(core);
}

void MovedStreams::shutdown() {
    std::vector<std::shared_ptr<TcpCore>> live;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& w : cores_)
            if (auto c = w.lock()) live.push_back(std::move(c));
        cores_.clear();
    }
    for (auto& c : live) c->abandon();
}

class TcpByteStream final : public ByteStream {
public:
    TcpByteStream(asio::ip::tcp::socket socket, std::function<asio::io_context*()> away) {
        std::error_code ec;
        socket.set_option(asio::ip::tcp::no_delay(true), ec);
        auto remote = socket.remote_endpoint(ec);
        description_ = ec ? std::string("tcp") : "tcp " + remote.address().to_string() + ":" +
                                                      std::to_string(remote.port());
        core_ = std::make_shared<TcpCore>(std::move(socket), std::move(away));
    }
    ~TcpByteStream() override { core_->close(); }
    asio::any_io_executor executor() override { return core_->executor(); }
    void readSome(asio::mutable_buffer buffer, Handler handler) override {
        core_->readSome(buffer, std::move(handler));
    }
    void writeSome(asio::const_buffer buffer, Handler handler) override {
        core_->writeSome(buffer, std::move(handler));
    }
    bool offload() override { return core_->offload(); }
    void close() override { core_->close(); }
    std::string describe() const override { return description_; }

private:
    std::shared_ptr<TcpCore> core_;
    std::string description_;
};

}  // namespace

std::unique_ptr<ByteStream> makeTcpByteStream(asio::ip::tcp::socket socket,
                                              std::function<asio::io_context*()> offloadTo) {
    return std::make_unique<TcpByteStream>(std::move(socket), std::move(offloadTo));
}

}  // namespace tandem

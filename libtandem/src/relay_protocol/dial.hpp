// One connection to the relay up to its first answer: resolve, TCP, TLS,
// the relay's hello, our first message and the relay's answer to it. The
// first message goes out as soon as TLS is up, made from the connection's
// TLS exporter, and the hello is read after it. The client's connect, the device's attachment and
// its data connections all begin this way. Bounded by a timer; cancellable.
// Runs on the io_context's thread.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "relay_protocol/control_message.hpp"
#include "relay_protocol/frame_io.hpp"
#include "relay_protocol/host_port.hpp"
#include "relay_protocol/relay_tls.hpp"

namespace tandem::relay {

enum class DialFailure {
    None,
    Unreachable,  // resolve, TCP or TLS failed, or the relay closed
    BadRelay,     // no hello, or a malformed or unexpected frame
    TimedOut,
    Cancelled,
};

struct DialResult {
    DialFailure failure = DialFailure::None;
    std::string detail;                        // for logs; never a secret
    std::shared_ptr<TlsSocket> socket;         // set on success
    Message answer;                            // the relay's answer, on success
};

class Dial : public std::enable_shared_from_this<Dial> {
public:
    // `first` runs once with what a proof is bound to (connectBinding); an
    // empty optional gives up (BadRelay).
    using First = std::function<std::optional<Message>(const std::string& binding)>;
    using Done = std::function<void(DialResult)>;

    Dial(asio::io_context& io, HostPort relay, TlsContext tls, std::chrono::milliseconds bound, First first,
         Done done);
    void start();
    // For a connection the relay answers only later (a spare data
    // connection): `done` runs once the first message is written and the
    // hello read, and the answer is the caller's to read. Before start().
    void finishWhenSent() { finishWhenSent_ = true; }
    // Binds the socket with SO_REUSEADDR and SO_REUSEPORT first, so that a
    // dial that goes direct may later share its port. Before start().
    void sharePort() { sharePort_ = true; }
    // `done` runs with Cancelled unless it already ran. On the io thread only.
    void cancel();
    asio::any_io_executor executor() { return timer_.get_executor(); }

private:
    void connect(std::vector<asio::ip::tcp::endpoint> endpoints);
    void connectSharing(std::vector<asio::ip::tcp::endpoint> endpoints, std::size_t next);
    void onConnected();
    void onHello(std::error_code ec, Parsed hello);
    // Sends the first message made from `binding`; false when there is none to send.
    bool sendFirst(const std::string& binding);
    void readAnswer();
    void finish(DialFailure failure, std::string detail, Message answer = {});

    HostPort relay_;
    TlsContext tls_;
    std::chrono::milliseconds bound_;
    First first_;
    Done done_;
    asio::ip::tcp::resolver resolver_;
    asio::steady_timer timer_;
    std::shared_ptr<TlsSocket> socket_;
    std::shared_ptr<FrameWriter> writer_;
    bool finished_ = false;
    bool finishWhenSent_ = false;
    bool sharePort_ = false;
    bool sent_ = false;     // the first message is written
    bool greeted_ = false;  // the hello is read
};

}  // namespace tandem::relay

// TLS over a TCP socket in which OpenSSL reads and writes the socket itself
// (non-blocking, through a small BIO), instead of asio::ssl::stream's pair of
// memory BIOs and its two fixed 17 KiB buffers: no extra copies on the way,
// and an idle connection holds no record buffers at all (OpenSSL's
// SSL_MODE_RELEASE_BUFFERS). That is what lets a relay hold tens of
// thousands of idle attachments.
//
// A stream whose context keeps its secrets (keepSecrets) can also shed
// OpenSSL's state once the handshake is done and protect its records itself
// (Tls13Records): the relay does that for every connection it accepts.
//
// The interface is the part of asio::ssl::stream that the relay protocol
// uses, with the same error codes (eof after close_notify, stream_truncated
// when TCP ends without it). Like any asio stream, one read and one write may
// be outstanding at once, and every call is made on the socket's executor.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "tls/tls13_records.hpp"

namespace tandem::relay {

using tls::Tls13Records;

class TlsStream {
public:
    using lowest_layer_type = asio::ip::tcp::socket;
    using next_layer_type = asio::ip::tcp::socket;
    using executor_type = asio::ip::tcp::socket::executor_type;

    TlsStream(asio::io_context& io, asio::ssl::context& context);
    TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& context);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() { return socket_.get_executor(); }
    lowest_layer_type& lowest_layer() { return socket_; }
    const lowest_layer_type& lowest_layer() const { return socket_; }
    next_layer_type& next_layer() { return socket_; }
    // Null once shed.
    SSL* native_handle() { return ssl_; }

    // Lets the streams of `context` shed (below): OpenSSL hands them the
    // traffic secrets as it derives them.
    static void keepSecrets(asio::ssl::context& context);
    // After a finished TLS 1.3 handshake, with nothing read or written since:
    // frees OpenSSL's state and protects the records here from now on. False
    // (and nothing changes) when that cannot be; the stream works on either way.
    bool shed();
    bool isShed() const { return records_ != nullptr; }
    // Handshake messages received whole so far: how far a pending handshake
    // has come. Read from any thread.
    std::uint64_t handshakeProgress() const { return handshakeMessages_.load(std::memory_order_relaxed); }

    // Moves the connection to another I/O thread: from now on every call is
    // made on `executor`. Nothing may be pending on it.
    void rebind(const asio::any_io_executor& executor, std::error_code& ec);

    template <class Handler>
    void async_handshake(asio::ssl::stream_base::handshake_type type, Handler&& handler) {
        auto done = [h = std::forward<Handler>(handler)](std::error_code ec, std::size_t) mutable { h(ec); };
        if (!begin(type)) return complete(std::move(done), lastError_, 0);
        run([this](std::size_t&) { return SSL_do_handshake(ssl_); }, std::move(done));
    }

    template <class MutableBuffers, class Handler>
    void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        asio::mutable_buffer b = first(buffers);
        if (b.size() == 0) return complete(std::forward<Handler>(handler), std::error_code(), 0);
        if (records_) return retry([this, b](std::size_t& n, std::error_code& ec) { return readRecords(b, n, ec); },
                                   std::forward<Handler>(handler));
        retry([this, b](std::size_t& n, std::error_code& ec) { return readOpenSsl(b, n, ec); },
              std::forward<Handler>(handler));
    }

    template <class ConstBuffers, class Handler>
    void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        asio::const_buffer b = first(buffers);
        if (b.size() == 0) return complete(std::forward<Handler>(handler), std::error_code(), 0);
        if (records_) return retry([this, b](std::size_t& n, std::error_code& ec) { return writeRecord(b, n, ec); },
                                   std::forward<Handler>(handler));
        run([this, b](std::size_t& n) { return SSL_write_ex(ssl_, b.data(), b.size(), &n); },
            std::forward<Handler>(handler));
    }

private:
    enum class Step { Done, WantRead, WantWrite };

    template <class Buffers>
    static auto first(const Buffers& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
            if (it->size() > 0) return *it;
        return *asio::buffer_sequence_begin(buffers);
    }

    bool begin(asio::ssl::stream_base::handshake_type type);
    // What an SSL call that returned `result` needs next; sets `ec` when it failed.
    Step step(int result, std::error_code& ec);

    static void keylog(const SSL* ssl, const char* line);
    // The shed stream's steps: plaintext of the next records into `b`, or the
    // next record of `b`; what they need next, as step() says.
    Step readRecords(asio::mutable_buffer b, std::size_t& n, std::error_code& ec);
    Step writeRecord(asio::const_buffer b, std::size_t& n, std::error_code& ec);
    // Reads into `to` what the socket has, up to `n`; WantRead when nothing.
    Step receive(std::uint8_t* to, std::size_t n, std::size_t& got, std::error_code& ec);
    // A handshake record after the handshake: only KeyUpdate is expected.
    bool postHandshake(const std::uint8_t* message, std::size_t n);
    // Before shedding (or without): OpenSSL reads, and KeyUpdates are counted.
    Step readOpenSsl(asio::mutable_buffer b, std::size_t& n, std::error_code& ec);
    static void onMessage(int writeP, int version, int contentType, const void* buf, std::size_t len, SSL* ssl,
                          void* arg);
    // Each KeyUpdate asked for costs an answer the peer need not read: a few
    // are normal, more than one per 64 MiB received is a peer wearing us out.
    bool keyUpdatesOverspent() const;

    template <class Handler>
    void complete(Handler&& handler, std::error_code ec, std::size_t n) {
        asio::post(socket_.get_executor(),
                   [h = std::forward<Handler>(handler), ec, n]() mutable { h(ec, n); });
    }

    // An OpenSSL call as a step: its result read through SSL_get_error.
    template <class Attempt, class Handler>
    void run(Attempt attempt, Handler&& handler) {
        retry(
            [this, attempt](std::size_t& n, std::error_code& ec) mutable {
                // SSL_get_error reads both: nothing left from earlier calls may mislead it.
                ERR_clear_error();
                errno = 0;
                return step(attempt(n), ec);
            },
            std::forward<Handler>(handler));
    }

    // Tries the step; when the socket would block, waits until it is ready
    // and tries again. The handler never runs inside the call.
    template <class Attempt, class Handler>
    void retry(Attempt attempt, Handler&& handler, bool initial = true) {
        std::size_t n = 0;
        std::error_code ec;
        const Step s = attempt(n, ec);
        if (s == Step::Done) {
            if (initial) return complete(std::forward<Handler>(handler), ec, n);
            return handler(ec, n);
        }
        socket_.async_wait(s == Step::WantRead ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                           [this, attempt, h = std::forward<Handler>(handler)](std::error_code wec) mutable {
                               if (wec) return h(wec, 0);
                               retry(attempt, std::move(h), false);
                           });
    }

    asio::ip::tcp::socket socket_;
    SSL* ssl_ = nullptr;
    std::error_code lastError_;
    std::unique_ptr<tls::TrafficSecrets> secrets_;  // until shed

    // Once shed. Buffers are held only while a record is half read or half
    // written, or its plaintext not yet all taken.
    std::unique_ptr<Tls13Records> records_;
    std::uint8_t header_[Tls13Records::kHeaderSize] = {};
    std::size_t headerHave_ = 0;
    std::unique_ptr<std::uint8_t[]> body_;
    std::size_t bodyHave_ = 0;
    std::string plain_;
    std::size_t plainAt_ = 0;
    std::string out_;
    std::size_t outAt_ = 0;
    std::size_t outPlain_ = 0;
    bool keyUpdateOwed_ = false;
    std::uint64_t keyUpdates_ = 0;     // received from the peer
    std::atomic<std::uint64_t> handshakeMessages_{0};
    std::uint64_t bytesReceived_ = 0;  // of application data
};

}  // namespace tandem::relay

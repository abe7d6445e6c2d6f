#include "relay_protocol/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <stdexcept>

namespace tandem::relay {
namespace {

// A socket BIO that never raises SIGPIPE (send with MSG_NOSIGNAL): the
// library runs in processes that did not ask to ignore it.
int fdOf(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

int bioWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::send(fdOf(bio), data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int bioRead(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::recv(fdOf(bio), data, static_cast<std::size_t>(length), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

long bioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* socketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tandem socket");
        if (!m || BIO_meth_set_write(m, bioWrite) != 1 || BIO_meth_set_read(m, bioRead) != 1 ||
            BIO_meth_set_ctrl(m, bioControl) != 1)
            throw std::runtime_error("cannot make the TLS socket BIO");
        return m;
    }();
    return method;
}

}  // namespace

TlsStream::TlsStream(asio::io_context& io, asio::ssl::context& context) : TlsStream(asio::ip::tcp::socket(io), context) {}

TlsStream::TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& context) : socket_(std::move(socket)) {
    ssl_ = SSL_new(context.native_handle());
    if (!ssl_) throw std::runtime_error("cannot make a TLS connection");
    // Buffers only while a record is in flight; writes of any size, a record at a time.
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

void TlsStream::rebind(const asio::any_io_executor& executor, std::error_code& ec) {
    const auto protocol = socket_.local_endpoint(ec).protocol();
    if (ec) return;
    // The descriptor, and with it the TLS state, stays; only its owner changes.
    const auto fd = socket_.release(ec);
    if (ec) return;
    socket_ = asio::ip::tcp::socket(executor, protocol, fd);
    socket_.non_blocking(true, ec);
}

bool TlsStream::begin(asio::ssl::stream_base::handshake_type type) {
    std::error_code ec;
    socket_.non_blocking(true, ec);
    BIO* bio = ec ? nullptr : BIO_new(socketMethod());
    if (!bio) {
        lastError_ = ec ? ec : std::make_error_code(std::errc::not_enough_memory);
        return false;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket_.native_handle())));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    if (type == asio::ssl::stream_base::client) SSL_set_connect_state(ssl_);
    else SSL_set_accept_state(ssl_);
    return true;
}

TlsStream::Step TlsStream::step(int result, std::error_code& ec) {
    if (result == 1) return Step::Done;
    const int saved = errno;
    switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ: return Step::WantRead;
        case SSL_ERROR_WANT_WRITE: return Step::WantWrite;
        case SSL_ERROR_ZERO_RETURN: ec = asio::error::eof; break;
        case SSL_ERROR_SYSCALL:
            ec = saved ? std::error_code(saved, asio::error::get_system_category())
                       : std::error_code(asio::ssl::error::stream_truncated);
            break;
        default: {
            const unsigned long e = ERR_peek_last_error();
            if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
                ec = asio::ssl::error::stream_truncated;
            else
                ec = std::error_code(static_cast<int>(e ? e : 1), asio::error::get_ssl_category());
        }
    }
    ERR_clear_error();
    return Step::Done;
}

}  // namespace tandem::relay

/*
 * Carries TLS over a non-blocking socket in two phases. At first OpenSSL drives the socket through
 * a custom BIO that begin() attaches, and step() turns each SSL result into done, wait for read or
 * wait for write, which the retry loop in the class acts on. Once shed() has exchanged the SSL
 * object for a Tls13Records, readRecords() and writeRecord() do the framing on the bare socket
 * instead. Both keep partial progress in members, so a step that would block can be called again
 * and goes on where it stopped. KeyUpdates are counted in both phases against one allowance that
 * grows with the data received.
 */
#include "relay_protocol/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace tandem::relay {
namespace {

// A socket BIO that never raises SIGPIPE (send with MSG_NOSIGNAL): the
// library runs in processes that did not ask to ignore it.
int fdOf(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

// The retry flag is what makes SSL_get_error report SSL_ERROR_WANT_WRITE; without it a full socket
// buffer would look like a fatal SSL_ERROR_SYSCALL. For real errors errno is left as it is for
// step() to read.
int bioWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::send(fdOf(bio), data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

// A return of 0, the end of TCP, carries no retry flag, so OpenSSL takes it as end of file and not
// as a reason to wait.
int bioRead(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::recv(fdOf(bio), data, static_cast<std::size_t>(length), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

// Nothing is buffered here, but OpenSSL flushes its BIO during a handshake and needs to hear that
// this succeeded.
long bioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* socketMethod() {
    // Made on first use and shared by all connections. If the lambda throws, the static stays
    // uninitialized and the next call tries again.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tandem socket");
        if (!m || BIO_meth_set_write(m, bioWrite) != 1 || BIO_meth_set_read(m, bioRead) != 1 ||
            BIO_meth_set_ctrl(m, bioControl) != 1)
            throw std::runtime_error("cannot make the TLS socket BIO");
        return m;
    }();
    return method;
}

int streamIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// A record is read whole here before it is decrypted in place; one per thread
// instead of one per connection.
std::uint8_t* threadRecordBuffer() {
    // Large enough for the longest body that readRecords() accepts. The contents last only until
    // another stream on this thread reads, so nothing may stay here across a wait.
    thread_local std::vector<std::uint8_t> buffer(Tls13Records::kMaxCiphertext);
    return buffer.data();
}

constexpr std::uint8_t kKeyUpdate = 24;
// A handshake header of four bytes (type, then a 24-bit length) and one byte that says whether an
// answer is requested.
constexpr std::size_t kKeyUpdateSize = 5;
// As the device allows its clients.
constexpr std::uint64_t kFreeKeyUpdates = 16;

std::error_code protocolError() { return std::make_error_code(std::errc::protocol_error); }

}  // namespace

// Call this before making streams of the context: the constructor registers a stream for keylog()
// only if the callback is already installed.
void TlsStream::keepSecrets(asio::ssl::context& context) {
    streamIndex();
    SSL_CTX_set_keylog_callback(context.native_handle(), keylog);
}

// Only the first application traffic secrets are kept.
void TlsStream::keylog(const SSL* ssl, const char* line) {
    auto* self = static_cast<TlsStream*>(SSL_get_ex_data(ssl, streamIndex()));
    if (!self) return;
    if (!self->secrets_) self->secrets_ = std::make_unique<tls::TrafficSecrets>();
    self->secrets_->take(line);
}

TlsStream::TlsStream(asio::io_context& io, asio::ssl::context& context) : TlsStream(asio::ip::tcp::socket(io), context) {}

TlsStream::TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& context) : socket_(std::move(socket)) {
    ssl_ = SSL_new(context.native_handle());
    if (!ssl_) throw std::runtime_error("cannot make a TLS connection");
    // Buffers only while a record is in flight; writes of any size, a record at a time.
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Without this pointer keylog() finds no stream, secrets_ stays empty and shed() returns
    // false. OpenSSL keeps a raw `this` here and in the message callback, which holds because a
    // stream can be neither copied nor moved and frees its SSL object when destroyed.
    if (SSL_CTX_get_keylog_callback(context.native_handle()) == keylog) SSL_set_ex_data(ssl_, streamIndex(), this);
    SSL_set_msg_callback(ssl_, onMessage);
    SSL_set_msg_callback_arg(ssl_, this);
}

// OpenSSL calls this for every protocol message in either direction; only received handshake
// messages count, and their first byte is the type.
void TlsStream::onMessage(int writeP, int, int contentType, const void* buf, std::size_t len, SSL*, void* arg) {
    if (writeP || contentType != SSL3_RT_HANDSHAKE || len == 0) return;
    auto* self = static_cast<TlsStream*>(arg);
    self->handshakeMessages_.fetch_add(1, std::memory_order_relaxed);
    if (static_cast<const unsigned char*>(buf)[0] == SSL3_MT_KEY_UPDATE) ++self->keyUpdates_;
}

// Below 64 MiB received, 16 updates pass and the 17th is too many; after 128 MiB, 18 pass and the
// 19th is too many.
bool TlsStream::keyUpdatesOverspent() const { return keyUpdates_ > kFreeKeyUpdates + bytesReceived_ / (64u << 20); }

TlsStream::Step TlsStream::readOpenSsl(asio::mutable_buffer b, std::size_t& n, std::error_code& ec) {
    ERR_clear_error();
    errno = 0;
    const Step s = step(SSL_read_ex(ssl_, b.data(), b.size(), &n), ec);
    if (s == Step::Done && !ec) bytesReceived_ += n;
    // OpenSSL handles KeyUpdates inside the read, so the count is checked whatever the step was,
    // even when no data came and the read would only wait. The bytes just read are added first and
    // so count towards the allowance.
    if (keyUpdatesOverspent()) {
        n = 0;
        ec = protocolError();
        return Step::Done;
    }
    return s;
}

TlsStream::~TlsStream() {
    // Frees the BIO too, but that has no close of its own: the descriptor belongs to socket_.
    if (ssl_) SSL_free(ssl_);
}

// The new state is made while the SSL object and the secrets still exist, so a failure leaves the
// stream as it was. A non-null records_ is what sends later reads and writes down the other path.
bool TlsStream::shed() {
    if (!secrets_) return false;
    records_ = secrets_->records(ssl_, false);
    if (!records_) return false;
    secrets_.reset();
    SSL_free(ssl_);
    ssl_ = nullptr;
    return true;
}

// Failure and end of stream also come back as Done, with `ec` set, so callers must check both. One
// call may bring fewer than `n` bytes.
TlsStream::Step TlsStream::receive(std::uint8_t* to, std::size_t n, std::size_t& got, std::error_code& ec) {
    for (;;) {
        const ssize_t r = ::recv(socket_.native_handle(), to, n, 0);
        if (r > 0) {
            got = static_cast<std::size_t>(r);
            return Step::Done;
        }
        if (r == 0) {
            // TCP ended without close_notify.
            ec = asio::ssl::error::stream_truncated;
            return Step::Done;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::WantRead;
        ec = std::error_code(errno, asio::error::get_system_category());
        return Step::Done;
    }
}

TlsStream::Step TlsStream::readRecords(asio::mutable_buffer b, std::size_t& n, std::error_code& ec) {
    // Records without data (empty ones, KeyUpdates) in a row, as OpenSSL
    // bounds them: past that a peer only keeps the thread from other connections.
    constexpr int kMaxRecordsWithoutData = 32;
    // The count is per call: 33 records without data are taken, and the error comes before a 34th
    // is read.
    for (int withoutData = 0;; ++withoutData) {
        if (withoutData > kMaxRecordsWithoutData) {
            ec = protocolError();
            return Step::Done;
        }
        // With a 400-byte buffer, a 1000-byte record gives 400 bytes at once and leaves 600 in
        // plain_, which the next two reads return as 400 and 200 without touching the socket.
        if (plainAt_ < plain_.size()) {
            n = std::min(b.size(), plain_.size() - plainAt_);
            std::memcpy(b.data(), plain_.data() + plainAt_, n);
            plainAt_ += n;
            if (plainAt_ == plain_.size()) {
                std::string().swap(plain_);
                plainAt_ = 0;
            }
            return Step::Done;
        }
        // Exactly one record at a time, never past it: after a splice's "ok"
        // the bytes that follow are not ours.
        while (headerHave_ < Tls13Records::kHeaderSize) {
            std::size_t got = 0;
            const Step s = receive(header_ + headerHave_, Tls13Records::kHeaderSize - headerHave_, got, ec);
            if (s != Step::Done || ec) return s;
            headerHave_ += got;
        }
        // Big-endian: 0x01 0x2C is 300. The upper limit also keeps the body within the thread's
        // buffer.
        const std::size_t length = std::size_t(header_[3]) << 8 | header_[4];
        if (length == 0 || length > Tls13Records::kMaxCiphertext) {
            ec = protocolError();
            return Step::Done;
        }
        // body_ is set only when an earlier call stopped in mid-body; its bytes are there, so
        // reading must go on there.
        std::uint8_t* body = body_ ? body_.get() : threadRecordBuffer();
        while (bodyHave_ < length) {
            std::size_t got = 0;
            const Step s = receive(body + bodyHave_, length - bodyHave_, got, ec);
            if (s == Step::WantRead && !body_ && bodyHave_ > 0) {
                // Half a record: it waits in a buffer of its own, the thread's is shared.
                body_ = std::make_unique<std::uint8_t[]>(length);
                std::memcpy(body_.get(), body, bodyHave_);
            }
            if (s != Step::Done || ec) return s;
            bodyHave_ += got;
        }
        const auto opened = records_->open(header_, body, length);
        headerHave_ = 0;
        bodyHave_ = 0;
        // `body` may point into this buffer, so it has to live until the plaintext is copied out,
        // while body_ is already empty for the next record.
        std::unique_ptr<std::uint8_t[]> held = std::move(body_);
        if (!opened) {
            ec = std::make_error_code(std::errc::bad_message);
            return Step::Done;
        }
        switch (opened->type) {
            case Tls13Records::ApplicationData:
                bytesReceived_ += opened->length;
                if (opened->length == 0) continue;
                n = std::min(b.size(), opened->length);
                std::memcpy(b.data(), body, n);
                if (n < opened->length) plain_.assign(reinterpret_cast<const char*>(body) + n, opened->length - n);
                return Step::Done;
            case Tls13Records::Alert:
                // close_notify (warning, 0) ends the stream; any other alert breaks it.
                ec = opened->length == 2 && body[1] == 0 ? std::error_code(asio::error::eof)
                                                          : std::make_error_code(std::errc::connection_aborted);
                return Step::Done;
            case Tls13Records::Handshake:
                if (!postHandshake(body, opened->length)) {
                    ec = protocolError();
                    return Step::Done;
                }
                continue;
        }
    }
}

bool TlsStream::postHandshake(const std::uint8_t* m, std::size_t n) {
    // One KeyUpdate (RFC 8446 section 4.6.3), alone in its record: the keys
    // change at the record's end.
    if (n != kKeyUpdateSize || m[0] != kKeyUpdate || m[1] != 0 || m[2] != 0 || m[3] != 1 || m[4] > 1) return false;
    ++keyUpdates_;
    // The peer's next record is already under its new keys, so the switch happens before another
    // record is opened.
    if (!records_->updateRead() || keyUpdatesOverspent()) return false;
    // Answered with our own before our next record; many requests, one answer.
    if (m[4] == 1) keyUpdateOwed_ = true;
    return true;
}

TlsStream::Step TlsStream::writeRecord(asio::const_buffer b, std::size_t& n, std::error_code& ec) {
    // An empty out_ means no record is under way. After WantWrite the same call comes again and
    // must send the rest, since sealing anew would put the data on the wire twice. A 40000-byte
    // buffer takes three writes: 16384, 16384 and 7232.
    if (out_.empty()) {
        const std::size_t take = std::min(b.size(), Tls13Records::kMaxPlaintext);
        bool ok = true;
        if (keyUpdateOwed_) {
            const std::uint8_t update[kKeyUpdateSize] = {kKeyUpdate, 0, 0, 1, 0};
            // Sealed under the old keys; only then do they change, so the data record appended
            // next uses the new ones. The final 0 asks for no answer.
            ok = records_->seal(Tls13Records::Handshake, update, sizeof update, out_) && records_->updateWrite();
            keyUpdateOwed_ = false;
        }
        if (!ok || !records_->seal(Tls13Records::ApplicationData, static_cast<const std::uint8_t*>(b.data()), take, out_)) {
            std::string().swap(out_);
            ec = std::make_error_code(std::errc::not_enough_memory);
            return Step::Done;
        }
        outAt_ = 0;
        outPlain_ = take;
    }
    while (outAt_ < out_.size()) {
        const ssize_t r = ::send(socket_.native_handle(), out_.data() + outAt_, out_.size() - outAt_, MSG_NOSIGNAL);
        if (r >= 0) {
            outAt_ += static_cast<std::size_t>(r);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::WantWrite;
        ec = std::error_code(errno, asio::error::get_system_category());
        std::string().swap(out_);
        return Step::Done;
    }
    // The caller counts plaintext, so neither the record overhead nor a KeyUpdate shows in `n`.
    n = outPlain_;
    std::string().swap(out_);
    outAt_ = 0;
    return Step::Done;
}

void TlsStream::rebind(const asio::any_io_executor& executor, std::error_code& ec) {
    // Asked while socket_ still owns the descriptor; a failure here leaves it untouched.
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
    // One BIO serves both directions, and the SSL object takes over the only reference to it.
    SSL_set_bio(ssl_, bio, bio);
    if (type == asio::ssl::stream_base::client) SSL_set_connect_state(ssl_);
    else SSL_set_accept_state(ssl_);
    return true;
}

TlsStream::Step TlsStream::step(int result, std::error_code& ec) {
    if (result == 1) return Step::Done;
    // Saved before further library calls can change it.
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
            // OpenSSL 3 reports a TCP end without close_notify as this SSL error, earlier versions
            // as a syscall error with errno 0; both become stream_truncated. An empty error queue
            // becomes 1, because 0 would read as success.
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

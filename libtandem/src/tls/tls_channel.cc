#include "tls/tls_channel.hpp"

#include <openssl/err.h>

#include "tls/tls_config.hpp"

namespace tandem::tls {

namespace {
// Buffers start small, so that an idle connection costs little, and grow to
// large reads once reads fill them, so that a busy one takes few turns per megabyte.
constexpr std::size_t kInitialBuffer = 16 * 1024;
constexpr std::size_t kMaxBuffer = 256 * 1024;
}  // namespace

std::shared_ptr<TlsChannel> TlsChannel::makeClient(std::unique_ptr<ByteStream> stream, EVP_PKEY* key,
                                                   X509* certificate) {
    SSL_CTX* ctx = clientContext();
    if (!ctx || !stream) return nullptr;
    SSL* ssl = SSL_new(ctx);
    if (!ssl) return nullptr;
    if (SSL_use_certificate(ssl, certificate) != 1 || SSL_use_PrivateKey(ssl, key) != 1) {
        SSL_free(ssl);
        return nullptr;
    }
    SSL_set_connect_state(ssl);
    return std::shared_ptr<TlsChannel>(new TlsChannel(std::move(stream), ssl));
}

std::shared_ptr<TlsChannel> TlsChannel::makeServer(std::unique_ptr<ByteStream> stream, SSL_CTX* ctx) {
    if (!ctx || !stream) return nullptr;
    SSL* ssl = SSL_new(ctx);
    if (!ssl) return nullptr;
    SSL_set_accept_state(ssl);
    return std::shared_ptr<TlsChannel>(new TlsChannel(std::move(stream), ssl));
}

TlsChannel::TlsChannel(std::unique_ptr<ByteStream> stream, SSL* ssl)
    : stream_(std::move(stream)), executor_(stream_->executor()), ssl_(ssl) {
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    // An empty read BIO means "wait for more", not end of file.
    BIO_set_mem_eof_return(rbio_, -1);
    BIO_set_mem_eof_return(wbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
}

TlsChannel::~TlsChannel() {
    if (stream_) stream_->close();
    SSL_free(ssl_);
}

std::string TlsChannel::describe() const { return stream_ ? stream_->describe() : std::string(); }

std::size_t TlsChannel::queued() const {
    return pendingBytes_ + (cipher_.size() - cipherOffset_) + cipherNext_.size();
}

void TlsChannel::handshake(std::function<void(TandemClientError)> done) {
    handshakeDone_ = std::move(done);
    handshaking_ = true;
    doHandshake();
}

void TlsChannel::doHandshake() {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    collectCiphertext();
    if (r == 1) {
        peerFingerprint_ = tls::peerFingerprint(ssl_);
        finishHandshake(!peerFingerprint_.empty() && alpnAgreed(ssl_) ? TANDEM_CLIENT_EC_OK
                                                                       : TANDEM_CLIENT_EC_HANDSHAKE_FAILED);
        return;
    }
    if (err == SSL_ERROR_WANT_READ) {
        readMore();
        return;
    }
    finishHandshake(TANDEM_CLIENT_EC_HANDSHAKE_FAILED);
}

void TlsChannel::finishHandshake(TandemClientError code) {
    if (!handshaking_) return;
    handshaking_ = false;
    auto done = std::move(handshakeDone_);
    handshakeDone_ = nullptr;
    if (code != TANDEM_CLIENT_EC_OK) {
        // Let the alert go out with whatever else is queued; the owner closes.
        ERR_clear_error();
    }
    if (done) done(code);
}

void TlsChannel::start(Handlers handlers) {
    if (closed_) return;
    handlers_ = std::move(handlers);
    started_ = true;
    // Bytes that came with the last handshake flight are already in the BIO.
    auto self = shared_from_this();
    asio::post(executor_, [self] {
        if (self->closed_) return;
        self->drainPlaintext();
        self->readMore();
    });
}

void TlsChannel::readMore() {
    if (reading_ || closed_ || readEnded_) return;
    if (readBuffer_.empty()) readBuffer_.resize(kInitialBuffer);
    reading_ = true;
    auto self = shared_from_this();
    stream_->readSome(asio::buffer(readBuffer_), [self](std::error_code ec, std::size_t n) {
        self->reading_ = false;
        self->onRead(ec, n);
    });
}

void TlsChannel::onRead(std::error_code ec, std::size_t n) {
    if (closed_) return;
    if (ec || n == 0) {
        if (handshaking_) {
            finishHandshake(TANDEM_CLIENT_EC_HANDSHAKE_FAILED);
        } else {
            endRead(ec == asio::error::eof || !ec ? TANDEM_CLIENT_EC_CONNECTION_CLOSED
                                                  : TANDEM_CLIENT_EC_NETWORK_ERROR);
        }
        return;
    }
    if (n == readBuffer_.size() && readBuffer_.size() < kMaxBuffer) grow_ = true;
    if (BIO_write(rbio_, readBuffer_.data(), static_cast<int>(n)) != static_cast<int>(n)) {
        if (handshaking_) finishHandshake(TANDEM_CLIENT_EC_OUT_OF_MEMORY);
        else endRead(TANDEM_CLIENT_EC_OUT_OF_MEMORY);
        return;
    }
    if (handshaking_) {
        doHandshake();
        return;
    }
    if (!started_) return;  // kept in the BIO until start()
    drainPlaintext();
    if (grow_) {
        grow_ = false;
        readBuffer_.resize(readBuffer_.size() * 2);
    }
    readMore();
}

void TlsChannel::drainPlaintext() {
    const std::size_t want = readBuffer_.size() > kInitialBuffer ? readBuffer_.size() : kInitialBuffer;
    if (plainBuffer_.size() < want) plainBuffer_.resize(want);
    std::size_t have = 0;
    for (;;) {
        if (closed_ || readEnded_) return;
        std::size_t got = 0;
        ERR_clear_error();
        int r = SSL_read_ex(ssl_, plainBuffer_.data() + have, plainBuffer_.size() - have, &got);
        if (r == 1) {
            have += got;
            if (have == plainBuffer_.size()) {
                if (handlers_.data) handlers_.data(plainBuffer_.data(), have);
                have = 0;
            }
            continue;
        }
        int err = SSL_get_error(ssl_, r);
        if (have && !closed_) {
            if (handlers_.data) handlers_.data(plainBuffer_.data(), have);
            have = 0;
            if (closed_) return;
        }
        if (err == SSL_ERROR_WANT_READ) break;
        endRead(err == SSL_ERROR_ZERO_RETURN ? TANDEM_CLIENT_EC_OK : TANDEM_CLIENT_EC_PROTOCOL_ERROR);
        break;
    }
    // Reading can produce records of its own (a key update).
    if (!closed_) collectCiphertext();
}

void TlsChannel::endRead(TandemClientError code) {
    if (readEnded_) return;
    readEnded_ = true;
    auto closed = std::move(handlers_.closed);
    handlers_.closed = nullptr;
    if (closed && !closed_) closed(code);
}

void TlsChannel::write(Bytes&& plaintext) {
    if (closed_ || shutdownWanted_ || plaintext.empty()) return;
    pendingBytes_ += plaintext.size();
    pending_.push_back(std::move(plaintext));
    if (!writing_) pump();
}

void TlsChannel::shutdown() {
    if (closed_ || shutdownWanted_) return;
    shutdownWanted_ = true;
    if (!writing_) pump();
}

void TlsChannel::pump() {
    if (closed_ || writing_) return;
    while (!pending_.empty()) {
        Bytes& b = pending_.front();
        std::size_t written = 0;
        ERR_clear_error();
        if (SSL_write_ex(ssl_, b.data(), b.size(), &written) != 1 || written != b.size()) {
            pending_.clear();
            pendingBytes_ = 0;
            endRead(TANDEM_CLIENT_EC_PROTOCOL_ERROR);
            return;
        }
        pendingBytes_ -= b.size();
        pending_.pop_front();
    }
    if (shutdownWanted_ && !shutdownSent_) {
        shutdownSent_ = true;
        ERR_clear_error();
        SSL_shutdown(ssl_);
    }
    collectCiphertext();
}

void TlsChannel::collectCiphertext() {
    std::size_t n = BIO_ctrl_pending(wbio_);
    if (n > 0) {
        Bytes& target = writing_ ? cipherNext_ : cipher_;
        const std::size_t at = target.size();
        target.resize(at + n);
        int got = BIO_read(wbio_, target.data() + at, static_cast<int>(n));
        target.resize(at + (got > 0 ? static_cast<std::size_t>(got) : 0));
    }
    if (!writing_ && cipherOffset_ < cipher_.size()) startWrite();
}

void TlsChannel::startWrite() {
    writing_ = true;
    auto self = shared_from_this();
    stream_->writeSome(asio::buffer(cipher_.data() + cipherOffset_, cipher_.size() - cipherOffset_),
                       [self](std::error_code ec, std::size_t n) { self->onWrite(ec, n); });
}

void TlsChannel::onWrite(std::error_code ec, std::size_t n) {
    writing_ = false;
    if (closed_) return;
    if (ec) {
        pending_.clear();
        pendingBytes_ = 0;
        cipher_.clear();
        cipherNext_.clear();
        cipherOffset_ = 0;
        if (handshaking_) finishHandshake(TANDEM_CLIENT_EC_HANDSHAKE_FAILED);
        else endRead(TANDEM_CLIENT_EC_NETWORK_ERROR);
        return;
    }
    cipherOffset_ += n;
    if (cipherOffset_ < cipher_.size()) {
        startWrite();
        return;
    }
    cipher_.clear();
    cipherOffset_ = 0;
    cipher_.swap(cipherNext_);
    if (!cipher_.empty()) {
        startWrite();
    } else if (!pending_.empty() || (shutdownWanted_ && !shutdownSent_)) {
        pump();
    }
    if (handlers_.written && !closed_) handlers_.written();
}

void TlsChannel::close() {
    if (closed_) return;
    closed_ = true;
    if (handshaking_) {
        handshaking_ = false;
        auto done = std::move(handshakeDone_);
        handshakeDone_ = nullptr;
        if (done) done(TANDEM_CLIENT_EC_ABORTED);
    }
    stream_->close();
    // Handlers may be what is running right now: let them go on the next turn.
    auto self = shared_from_this();
    asio::post(executor_, [self] { self->handlers_ = Handlers{}; });
}

}  // namespace tandem::tls

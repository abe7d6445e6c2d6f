#include "tls/tls_channel.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>

#include "core/socket_errors.hpp"
#include "tls/tls_config.hpp"

namespace tandem::tls {

namespace {
// Buffers start small, so that an idle connection costs little, and grow to
// large reads once reads fill them, so that a busy one takes few turns per megabyte.
constexpr std::size_t kInitialBuffer = 16 * 1024;
constexpr std::size_t kMaxBuffer = 256 * 1024;
constexpr std::size_t kWriteBatch = 256 * 1024;
constexpr std::uint64_t kFreeKeyUpdates = 16;
// Buffers of finished writes kept for takeBuffer(): as many as a busy flow
// has in flight, and one once the output has drained.
constexpr std::size_t kSpares = 8;
// Room before a busy read for the head of a record that the last read cut.
constexpr std::size_t kHeadroom = Tls13Records::kHeaderSize + Tls13Records::kMaxCiphertext;
// OpenSSL's own bound on records in a row that carry no data.
constexpr unsigned kMaxEmptyRecords = 32;
// AES-GCM's keys change well before 2^24.5 records (RFC 8446 section 5.5).
constexpr std::uint64_t kRekeyRecords = 1ull << 24;
constexpr std::uint8_t kNewSessionTicket = 4;
constexpr std::uint8_t kKeyUpdate = 24;
constexpr std::size_t kKeyUpdateSize = 5;

int channelIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// OpenSSL's reason for the failure at hand: the earliest error in the queue
// (the later ones are consequences), else the certificate check's verdict.
std::string openSslReason(SSL* ssl) {
    std::string reason;
    if (unsigned long e = ERR_peek_error()) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        reason = text;
    }
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        if (!reason.empty()) reason += "; ";
        reason += std::string("certificate: ") + X509_verify_cert_error_string(verify);
    }
    return reason.empty() ? "no reason given" : reason;
}

// A handshake that broke on a certificate: ours refused by the peer (its
// alert), or the peer's refused by us.
bool certificateRefused(SSL* ssl) {
    if (SSL_get_verify_result(ssl) != X509_V_OK) return true;
    const unsigned long e = ERR_peek_error();
    if (ERR_GET_LIB(e) != ERR_LIB_SSL) return false;
    switch (ERR_GET_REASON(e)) {
        case SSL_R_CERTIFICATE_VERIFY_FAILED:
        case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
        case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
        case SSL_R_TLSV1_ALERT_DECRYPT_ERROR:
            return true;
        default:
            return false;
    }
}

// A read or write that failed: an end of stream without an error is a close too.
TandemClientError transportError(const std::error_code& ec) {
    return ec ? fromSocketError(ec) : TANDEM_CLIENT_EC_CONNECTION_CLOSED;
}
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
    // One BIO both ways, reading from the last socket read and appending
    // ciphertext to the write buffers: no copy through a memory BIO.
    bio_ = BIO_new(bioMethod());
    BIO_set_data(bio_, this);
    SSL_set_bio(ssl_, bio_, bio_);
    SSL_set_msg_callback(ssl_, &TlsChannel::onMessage);
    SSL_set_msg_callback_arg(ssl_, this);
    if (SSL_CTX_get_keylog_callback(SSL_get_SSL_CTX(ssl_)) == &TlsChannel::keylog)
        SSL_set_ex_data(ssl_, channelIndex(), this);
}

void TlsChannel::keepSecrets(SSL_CTX* ctx) {
    channelIndex();
    SSL_CTX_set_keylog_callback(ctx, &TlsChannel::keylog);
}

void TlsChannel::keylog(const SSL* ssl, const char* line) {
    auto* self = static_cast<TlsChannel*>(SSL_get_ex_data(ssl, channelIndex()));
    if (!self) return;
    if (!self->secrets_) self->secrets_ = std::make_unique<TrafficSecrets>();
    self->secrets_->take(line);
}

void TlsChannel::takeOverRecords() {
    if (!secrets_) return;
    records_ = secrets_->records(ssl_, true);
    secrets_.reset();
}

void TlsChannel::onMessage(int writeP, int, int contentType, const void* buf, std::size_t len, SSL*, void* arg) {
    if (writeP || contentType != SSL3_RT_HANDSHAKE || len == 0) return;
    auto* self = static_cast<TlsChannel*>(arg);
    ++self->handshakeMessages_;
    if (static_cast<const unsigned char*>(buf)[0] == SSL3_MT_KEY_UPDATE) ++self->keyUpdates_;
}

// Each key update the peer asks for costs us a record it need not read. A
// few are normal; one per 64 MiB received more is generous for any peer that
// updates its keys for their own sake.
bool TlsChannel::peerOverspends() const {
    return keyUpdates_ > kFreeKeyUpdates + bytesReceived_ / (64u << 20) || queued() > outputBound_;
}

TlsChannel::~TlsChannel() {
    if (stream_) stream_->close();
    SSL_free(ssl_);
}

std::string TlsChannel::describe() const { return stream_ ? stream_->describe() : std::string(); }

std::string TlsChannel::exportKeyingMaterial(const std::string& label, std::size_t size) const {
    if (SSL_is_init_finished(ssl_) != 1) return {};
    std::string out(size, '\0');
    if (SSL_export_keying_material(ssl_, reinterpret_cast<unsigned char*>(out.data()), out.size(), label.data(),
                                   label.size(), nullptr, 0, 0) != 1)
        return {};
    return out;
}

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
        if (peerFingerprint_.empty()) {
            failure_ = "the peer presented no certificate";
            finishHandshake(TANDEM_CLIENT_EC_CERTIFICATE_REJECTED);
        } else if (!alpnAgreed(ssl_)) {
            failure_ = std::string("the peer did not agree on ") + kAlpn;
            finishHandshake(TANDEM_CLIENT_EC_HANDSHAKE_FAILED);
        } else {
            takeOverRecords();
            finishHandshake(TANDEM_CLIENT_EC_OK);
        }
        return;
    }
    if (err == SSL_ERROR_WANT_READ) {
        readMore();
        return;
    }
    failure_ = openSslReason(ssl_);
    finishHandshake(certificateRefused(ssl_) ? TANDEM_CLIENT_EC_CERTIFICATE_REJECTED
                                             : TANDEM_CLIENT_EC_HANDSHAKE_FAILED);
}

void TlsChannel::finishHandshake(TandemClientError code) {
    if (!handshaking_) return;
    handshaking_ = false;
    auto done = std::move(handshakeDone_);
    handshakeDone_ = nullptr;
    if (code != TANDEM_CLIENT_EC_OK) {
        // The reason is kept in failure_; let the alert go out with whatever
        // else is queued; the owner closes.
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
    auto self = shared_from_this();
    if (offloaded_) {
        // The next read lands in the other buffer while this one is decrypted.
        if (aheadBuffer_.size() < kHeadroom + kMaxBuffer) aheadBuffer_.resize(kHeadroom + kMaxBuffer);
        reading_ = true;
        stream_->readSome(asio::buffer(aheadBuffer_.data() + kHeadroom, aheadBuffer_.size() - kHeadroom),
                          [self](std::error_code ec, std::size_t n) {
                              self->reading_ = false;
                              self->onAheadRead(ec, n);
                          });
        return;
    }
    std::size_t at = 0;
    if (records_) {
        // The head of a record that the last read cut moves to the front; the rest follows it.
        const std::size_t left = inLen_ - inPos_;
        if (left && inPos_) std::memmove(readBuffer_.data(), readBuffer_.data() + inPos_, left);
        inPos_ = 0;
        inLen_ = left;
        at = left;
        if (readBuffer_.size() < at + kInitialBuffer) readBuffer_.resize(at + kInitialBuffer);
    } else if (inPos_ < inLen_) {
        return;  // bytes the engine has not taken yet must not be overwritten
    }
    if (readBuffer_.empty()) readBuffer_.resize(kInitialBuffer);
    reading_ = true;
    stream_->readSome(asio::buffer(readBuffer_.data() + at, readBuffer_.size() - at),
                      [self, at](std::error_code ec, std::size_t n) {
                          self->reading_ = false;
                          self->onRead(ec, n, at);
                      });
}

void TlsChannel::onAheadRead(std::error_code ec, std::size_t n) {
    if (closed_) return;
    if (ec || n == 0) {
        onRead(ec, n, 0);
        return;
    }
    if (readEnded_) return;
    // The head of a record that the last buffer cut goes just before the new bytes.
    const std::size_t left = inLen_ - inPos_;
    if (left > kHeadroom) {
        failure_ = "a record longer than TLS allows";
        endRead(TANDEM_CLIENT_EC_PROTOCOL_ERROR);
        return;
    }
    if (left) std::memcpy(aheadBuffer_.data() + kHeadroom - left, readBuffer_.data() + inPos_, left);
    readBuffer_.swap(aheadBuffer_);
    inPos_ = kHeadroom - left;
    inLen_ = kHeadroom + n;
    bytesReceived_ += n;
    readMore();
    drainPlaintext();
    readMore();
}

void TlsChannel::onRead(std::error_code ec, std::size_t n, std::size_t at) {
    if (closed_) return;
    if (ec || n == 0) {
        if (failure_.empty()) failure_ = ec ? ec.message() : "end of stream";
        if (handshaking_) {
            finishHandshake(TANDEM_CLIENT_EC_HANDSHAKE_FAILED);
        } else {
            endRead(transportError(ec));
        }
        return;
    }
    bytesReceived_ += n;
    if (n == readBuffer_.size() - at) {
        if (readBuffer_.size() < kMaxBuffer) grow_ = true;
        else if (started_) goBusy();
    }
    if (!records_) inPos_ = 0;
    inLen_ = at + n;
    if (handshaking_) {
        doHandshake();
        return;
    }
    if (!started_) return;  // kept in the read buffer until start()
    if (offloaded_) readMore();
    drainPlaintext();
    if (grow_) {
        grow_ = false;
        readBuffer_.resize(readBuffer_.size() * 2);
    }
    readMore();
}

void TlsChannel::goBusy() {
    if (offloaded_) return;
    offloaded_ = true;
    writtenElsewhere_ = stream_->offload();
}

void TlsChannel::drainPlaintext() {
    if (records_) {
        openRecords();
        return;
    }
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
        if (err == SSL_ERROR_ZERO_RETURN) {
            endRead(TANDEM_CLIENT_EC_OK);
        } else {
            failure_ = openSslReason(ssl_);
            endRead(TANDEM_CLIENT_EC_PROTOCOL_ERROR);
        }
        break;
    }
    // Reading can produce records of its own (a key update, an alert): they
    // count against the output bound like everything else we write.
    if (closed_) return;
    collectCiphertext();
    if (peerOverspends()) {
        failure_ = "the peer makes us write more than it reads (key updates)";
        endRead(TANDEM_CLIENT_EC_PROTOCOL_ERROR);
    }
}

void TlsChannel::openRecords() {
    using R = Tls13Records;
    while (!closed_ && !readEnded_) {
        const std::size_t have = inLen_ - inPos_;
        if (have < R::kHeaderSize) break;
        std::uint8_t* header = readBuffer_.data() + inPos_;
        const std::size_t length = std::size_t(header[3]) << 8 | header[4];
        if (length == 0 || length > R::kMaxCiphertext) return failRecords("a record of a size TLS does not allow");
        if (have < R::kHeaderSize + length) break;
        std::uint8_t* body = header + R::kHeaderSize;
        inPos_ += R::kHeaderSize + length;
        const auto opened = records_->open(header, body, length);
        if (!opened) return failRecords("a record that does not authenticate");
        if (opened->type != R::ApplicationData || opened->length == 0) {
            if (++emptyRecords_ > kMaxEmptyRecords) return failRecords("too many records without data in a row");
        } else {
            emptyRecords_ = 0;
        }
        switch (opened->type) {
            case R::ApplicationData:
                if (opened->length && handlers_.data) handlers_.data(body, opened->length);
                break;
            case R::Alert:
                // close_notify (warning, 0) ends the stream; any other alert breaks it.
                if (opened->length == 2 && body[1] == 0) {
                    endRead(TANDEM_CLIENT_EC_OK);
                    return;
                }
                failure_ = "the peer sent TLS alert " + std::to_string(opened->length == 2 ? body[1] : 0);
                endRead(TANDEM_CLIENT_EC_PROTOCOL_ERROR);
                return;
            case R::Handshake:
                if (!postHandshake(body, opened->length))
                    return failRecords("a handshake message after the handshake other than a key update or a ticket");
                break;
        }
    }
    if (closed_ || readEnded_) return;
    // A key update asked for is answered at once, before any more data.
    if (keyUpdateOwed_ && !sealKeyUpdateIfDue()) return failRecords("cannot seal a record");
    collectCiphertext();
    if (peerOverspends()) {
        failure_ = "the peer makes us write more than it reads (key updates)";
        endRead(TANDEM_CLIENT_EC_PROTOCOL_ERROR);
    }
}

bool TlsChannel::postHandshake(const std::uint8_t* m, std::size_t n) {
    // Whole messages only. Session tickets (a peer on another TLS stack may
    // send them; we resume nothing) are passed over. A KeyUpdate (RFC 8446
    // section 4.6.3) ends its record: the keys change there.
    for (std::size_t at = 0; at < n;) {
        if (n - at < 4) return false;
        const std::uint8_t type = m[at];
        const std::size_t length = std::size_t(m[at + 1]) << 16 | std::size_t(m[at + 2]) << 8 | m[at + 3];
        if (n - at - 4 < length) return false;
        const std::uint8_t* body = m + at + 4;
        at += 4 + length;
        if (type == kNewSessionTicket) continue;
        if (type != kKeyUpdate || length != 1 || body[0] > 1 || at != n) return false;
        if (!records_->updateRead()) return false;
        ++keyUpdates_;
        // Many requests, one answer.
        if (body[0] == 1) keyUpdateOwed_ = true;
    }
    return true;
}

bool TlsChannel::seal(Tls13Records::ContentType type, const std::uint8_t* data, std::size_t n) {
    const Tls13Records::Piece piece{data, n};
    return seal(type, &piece, 1);
}

bool TlsChannel::seal(Tls13Records::ContentType type, const Tls13Records::Piece* pieces, std::size_t count) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) n += pieces[i].size;
    Output& target = writing_ ? cipherNext_ : cipher_;
    const std::size_t at = target.size();
    target.resize(at + Tls13Records::sealedSize(n));
    // Once the socket is written on another thread, that thread's reads leave
    // these lines shared, and AES-GCM's stores into shared lines run at a third
    // of its speed. A fill takes them back first at a fraction of that cost.
    if (writtenElsewhere_) std::memset(target.data() + at, 0, target.size() - at);
    if (records_->seal(type, pieces, count, target.data() + at)) return true;
    target.resize(at);
    return false;
}

bool TlsChannel::sealKeyUpdateIfDue() {
    if (!keyUpdateOwed_ && records_->writeSequence() < kRekeyRecords) return true;
    keyUpdateOwed_ = false;
    const std::uint8_t update[kKeyUpdateSize] = {kKeyUpdate, 0, 0, 1, 0};
    return seal(Tls13Records::Handshake, update, sizeof update) && records_->updateWrite();
}

void TlsChannel::failRecords(const char* why) {
    failure_ = why;
    endRead(TANDEM_CLIENT_EC_PROTOCOL_ERROR);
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
    pending_.emplace_back().bytes = std::move(plaintext);
    if (!writing_ || offloaded_) pump();
}

void TlsChannel::writeLent(const std::uint8_t* head, std::size_t headSize, const std::uint8_t* body,
                           std::size_t bodySize, std::shared_ptr<const void> keep) {
    if (closed_ || shutdownWanted_ || headSize > kMaxLentHead || headSize + bodySize == 0) return;
    Pending& p = pending_.emplace_back();
    if (headSize) std::memcpy(p.head, head, headSize);
    p.headSize = headSize;
    p.lent = true;
    p.body = body;
    p.bodySize = body ? bodySize : 0;
    p.keep = std::move(keep);
    pendingBytes_ += p.size();
    if (!writing_ || offloaded_) pump();
}

void TlsChannel::dropPending() {
    pending_.clear();
    pendingBytes_ = 0;
    pendingOffset_ = 0;
}

std::size_t TlsChannel::sealNext(Pending& p, std::size_t offset) {
    std::size_t most = std::min(p.size() - offset, Tls13Records::kMaxPlaintext);
    Tls13Records::Piece pieces[2];
    std::size_t count = 0;
    if (!p.lent) {
        const std::uint8_t* data = p.bytes.data() + offset;
        // Records end where the caller's messages do, when they can.
        if (records_ && cut_) {
            if (const std::size_t whole = cut_(data, most)) most = whole;
        }
        pieces[count++] = {data, most};
    } else {
        // The part of head and body from `offset`.
        std::size_t left = most;
        if (offset < p.headSize) {
            const std::size_t k = std::min(p.headSize - offset, left);
            pieces[count++] = {p.head + offset, k};
            left -= k;
        }
        if (left) pieces[count++] = {p.body + (offset > p.headSize ? offset - p.headSize : 0), left};
    }
    if (records_) return sealKeyUpdateIfDue() && seal(Tls13Records::ApplicationData, pieces, count) ? most : 0;
    // OpenSSL's records take the bytes in one piece.
    const std::uint8_t* data = pieces[0].data;
    if (count > 1) {
        gather_.clear();
        for (std::size_t i = 0; i < count; ++i) gather_.insert(gather_.end(), pieces[i].data, pieces[i].data + pieces[i].size);
        data = gather_.data();
    }
    std::size_t written = 0;
    ERR_clear_error();
    return SSL_write_ex(ssl_, data, most, &written) == 1 && written == most ? most : 0;
}

TlsChannel::Bytes TlsChannel::takeBuffer() {
    if (spares_.empty()) return {};
    Bytes b = std::move(spares_.back());
    spares_.pop_back();
    return b;
}

void TlsChannel::shutdown() {
    if (closed_ || shutdownWanted_) return;
    shutdownWanted_ = true;
    if (!writing_) pump();
}

void TlsChannel::pump() {
    if (closed_) return;
    // Bounded batches: the first bytes reach the socket soon, and the next
    // batch is encrypted while the peer reads the last one. Once busy, the
    // next batch is encrypted while the last one is written on another thread.
    while (!pending_.empty()) {
        const bool next = writing_;
        if (next && (!offloaded_ || cipherNext_.size() >= kWriteBatch)) break;
        std::size_t batch = 0;
        while (!pending_.empty() && batch < kWriteBatch) {
            Pending& p = pending_.front();
            const std::size_t n = sealNext(p, pendingOffset_);
            if (n == 0) {
                failure_ = records_ ? "cannot seal a record" : openSslReason(ssl_);
                dropPending();
                endRead(TANDEM_CLIENT_EC_PROTOCOL_ERROR);
                return;
            }
            pendingOffset_ += n;
            pendingBytes_ -= n;
            batch += n;
            if (pendingOffset_ == p.size()) {
                // Kept for the caller's next writes: a busy flow would otherwise
                // grow and free a large buffer for every write.
                if (!p.lent && spares_.size() < kSpares && p.bytes.capacity() > 0) {
                    p.bytes.clear();
                    spares_.push_back(std::move(p.bytes));
                }
                pending_.pop_front();
                pendingOffset_ = 0;
            }
        }
        if (batch >= kWriteBatch && started_) goBusy();
        collectCiphertext();
        if (next) break;
    }
    if (pending_.empty() && shutdownWanted_ && !shutdownSent_) {
        shutdownSent_ = true;
        if (records_) {
            const std::uint8_t closeNotify[2] = {1, 0};
            seal(Tls13Records::Alert, closeNotify, sizeof closeNotify);
        } else {
            ERR_clear_error();
            SSL_shutdown(ssl_);
        }
    }
    collectCiphertext();
}

void TlsChannel::collectCiphertext() {
    if (!writing_ && cipherOffset_ < cipher_.size()) startWrite();
}

BIO_METHOD* TlsChannel::bioMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tandem byte stream");
        BIO_meth_set_write_ex(m, &TlsChannel::bioWrite);
        BIO_meth_set_read_ex(m, &TlsChannel::bioRead);
        BIO_meth_set_ctrl(m, &TlsChannel::bioCtrl);
        BIO_meth_set_create(m, [](BIO* b) {
            BIO_set_init(b, 1);
            return 1;
        });
        return m;
    }();
    return method;
}

int TlsChannel::bioRead(BIO* b, char* out, std::size_t len, std::size_t* readBytes) {
    auto* t = static_cast<TlsChannel*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (!t || t->inPos_ >= t->inLen_) {
        BIO_set_retry_read(b);
        *readBytes = 0;
        return 0;
    }
    const std::size_t n = std::min(len, t->inLen_ - t->inPos_);
    std::memcpy(out, t->readBuffer_.data() + t->inPos_, n);
    t->inPos_ += n;
    *readBytes = n;
    return 1;
}

int TlsChannel::bioWrite(BIO* b, const char* data, std::size_t len, std::size_t* written) {
    auto* t = static_cast<TlsChannel*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (!t) return 0;
    Output& target = t->writing_ ? t->cipherNext_ : t->cipher_;
    target.insert(target.end(), reinterpret_cast<const std::uint8_t*>(data),
                  reinterpret_cast<const std::uint8_t*>(data) + len);
    *written = len;
    return 1;
}

long TlsChannel::bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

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
        dropPending();
        cipher_.clear();
        cipherNext_.clear();
        cipherOffset_ = 0;
        if (failure_.empty()) failure_ = ec.message();
        if (handshaking_) finishHandshake(TANDEM_CLIENT_EC_HANDSHAKE_FAILED);
        else endRead(transportError(ec));
        return;
    }
    cipherOffset_ += n;
    if (cipherOffset_ < cipher_.size()) {
        startWrite();
        if (handlers_.written) handlers_.written();
        return;
    }
    cipher_.clear();
    cipherOffset_ = 0;
    cipher_.swap(cipherNext_);
    if (cipher_.empty() && pending_.empty() && spares_.size() > 1) spares_.resize(1);
    if (!cipher_.empty()) {
        startWrite();
        if (offloaded_) pump();
    } else if (!pending_.empty() || (shutdownWanted_ && !shutdownSent_)) {
        pump();
    }
    if (handlers_.written && !closed_) handlers_.written();
}

void TlsChannel::close() {
    if (closed_) return;
    closed_ = true;
    // Nothing queued will go out: lent buffers go back to their owners now.
    dropPending();
    if (handshaking_) {
        handshaking_ = false;
        auto done = std::move(handshakeDone_);
        handshakeDone_ = nullptr;
        if (done) done(TANDEM_CLIENT_EC_ABORTED);
    }
    stream_->close();
}

}  // namespace tandem::tls

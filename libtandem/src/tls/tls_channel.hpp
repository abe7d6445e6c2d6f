// TLS over a ByteStream: the same code serves a TCP socket and a relay
// connection spliced to the peer. OpenSSL makes the handshake, through a BIO
// over our buffers; then, when the context keeps its secrets, the channel
// protects its records itself (Tls13Records): sealed from the caller's bytes
// straight into the output, opened in place in the input, without the two
// copies each way of OpenSSL's record layer. Writes are taken whole and
// encrypted in large batches so that records come out near 16 KiB.
// Every call and every callback runs on the stream's executor.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/byte_stream.hpp"
#include "core/default_init_allocator.hpp"
#include "tls/tls13_records.hpp"
#include "tandem_client.h"

namespace tandem::tls {

class TlsChannel : public std::enable_shared_from_this<TlsChannel> {
public:
    using Bytes = std::vector<std::uint8_t>;
    // Handlers must not hold their owner strongly: the owner holds the channel.
    struct Handlers {
        // Decrypted bytes; valid during the call only.
        std::function<void(const std::uint8_t*, std::size_t)> data;
        // The read side ended, once: OK for the peer's close_notify, else the cause.
        std::function<void(TandemClientError)> closed;
        // A write to the stream completed (queued() went down).
        std::function<void()> written;
    };

    // Null when the SSL object cannot be made (a bad key or certificate).
    static std::shared_ptr<TlsChannel> makeClient(std::unique_ptr<ByteStream> stream, EVP_PKEY* key,
                                                  X509* certificate);
    static std::shared_ptr<TlsChannel> makeServer(std::unique_ptr<ByteStream> stream, SSL_CTX* ctx);
    ~TlsChannel();
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    // done(OK) once the handshake completed and the peer presented a valid
    // self-signed certificate and agreed on tandem/1; CERTIFICATE_REJECTED
    // when either side refused the other's certificate, HANDSHAKE_FAILED
    // otherwise. failure() then says why.
    // The caller bounds it in time (close() ends it with ABORTED).
    void handshake(std::function<void(TandemClientError)> done);
    // The most of the first `n` bytes given to write() that make whole
    // messages (0: not even one). Records that end where messages do let the
    // peer read each message in place.
    using RecordCut = std::function<std::size_t(const std::uint8_t*, std::size_t)>;
    void setRecordCut(RecordCut cut) { cut_ = std::move(cut); }
    // For the contexts of channels: OpenSSL then hands each channel its
    // traffic secrets, so that it can protect its records itself.
    static void keepSecrets(SSL_CTX* ctx);
    // Starts delivering plaintext (bytes that came with the handshake first).
    void start(Handlers handlers);
    void write(Bytes&& plaintext);
    // One message of a short `head` (at most kMaxLentHead bytes) and a `body`
    // that stays in the caller's buffer, which `keep` holds until the message
    // is sealed (or dropped): the body is encrypted from where it lies. It
    // goes out after everything written before it, in records of its own.
    static constexpr std::size_t kMaxLentHead = 16;
    void writeLent(const std::uint8_t* head, std::size_t headSize, const std::uint8_t* body, std::size_t bodySize,
                   std::shared_ptr<const void> keep);
    // An empty buffer, with the capacity of one that write() took earlier
    // when there is one (so that a steady flow does not allocate).
    Bytes takeBuffer();
    // Plaintext and ciphertext not yet handed to the stream.
    std::size_t queued() const;
    // Past this much queued output, reading ends with PROTOCOL_ERROR: a peer
    // that makes us answer (key updates, alerts) without reading is dropped.
    void setOutputBound(std::size_t bytes) { outputBound_ = bytes; }
    // Sends close_notify after everything queued.
    void shutdown();
    // Closes the stream at once; no callback runs after it. Idempotent.
    void close();
    bool closed() const { return closed_; }

    // Ciphertext bytes the peer has sent so far (a silent socket shows 0).
    std::uint64_t bytesReceived() const { return bytesReceived_; }
    // Handshake messages received whole: how far a handshake has come (a
    // record sent by halves is no step).
    std::uint64_t handshakeMessages() const { return handshakeMessages_; }
    const std::string& peerFingerprint() const { return peerFingerprint_; }
    // Why the handshake or the channel failed, in OpenSSL's words or the
    // socket's (std::error_code::message()); empty while nothing failed.
    const std::string& failure() const { return failure_; }
    // Keying material of this TLS session (RFC 8446, section 7.5; no context):
    // the same on both ends of one session, different for any other. Empty
    // before the handshake completed or on failure.
    std::string exportKeyingMaterial(const std::string& label, std::size_t size) const;
    std::string describe() const;
    // The byte stream's, when it is relayed with a shared port.
    std::optional<PunchOrigin> punchOrigin() const { return stream_ ? stream_->punchOrigin() : std::nullopt; }
    asio::any_io_executor executor() { return executor_; }

private:
    TlsChannel(std::unique_ptr<ByteStream> stream, SSL* ssl);
    void doHandshake();
    void finishHandshake(TandemClientError code);
    void readMore();
    void onRead(std::error_code ec, std::size_t n, std::size_t at);
    void onAheadRead(std::error_code ec, std::size_t n);
    // Bulk both ways from now on: the stream's system calls move off this
    // thread, reads go ahead of decryption and writes of encryption.
    void goBusy();
    void drainPlaintext();
    // Once the records are ours.
    void takeOverRecords();
    void openRecords();
    bool postHandshake(const std::uint8_t* m, std::size_t n);
    bool seal(Tls13Records::ContentType type, const std::uint8_t* data, std::size_t n);
    bool seal(Tls13Records::ContentType type, const Tls13Records::Piece* pieces, std::size_t count);
    bool sealKeyUpdateIfDue();
    void failRecords(const char* why);
    static void keylog(const SSL* ssl, const char* line);
    void endRead(TandemClientError code);
    void pump();
    void collectCiphertext();
    void startWrite();
    void onWrite(std::error_code ec, std::size_t n);

    std::unique_ptr<ByteStream> stream_;
    asio::any_io_executor executor_;
    SSL* ssl_;
    static BIO_METHOD* bioMethod();
    static int bioRead(BIO* b, char* out, std::size_t len, std::size_t* readBytes);
    static int bioWrite(BIO* b, const char* data, std::size_t len, std::size_t* written);
    static long bioCtrl(BIO* b, int cmd, long num, void* ptr);

    BIO* bio_;  // owned by ssl_
    // The owner's handlers. They hold the owner weakly, and each call keeps
    // us alive through the operation in flight that made it: nothing here
    // must be dropped to break a cycle, and close() leaves them alone.
    Handlers handlers_;
    std::function<void(TandemClientError)> handshakeDone_;
    std::string peerFingerprint_;
    std::string failure_;

    // Sized without zeroing, so that an idle connection's reads touch only the pages they fill.
    using ReadBytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;
    ReadBytes readBuffer_;
    std::size_t inPos_ = 0;  // what the TLS engine has taken of the last read
    std::size_t inLen_ = 0;
    ReadBytes aheadBuffer_;  // once busy: the read after readBuffer_'s, past a headroom
    std::uint64_t bytesReceived_ = 0;
    std::size_t outputBound_ = 16u << 20;
    std::uint64_t keyUpdates_ = 0;  // received from the peer
    std::uint64_t handshakeMessages_ = 0;
    static void onMessage(int writeP, int version, int contentType, const void* buf, std::size_t len, SSL* ssl,
                          void* arg);
    bool peerOverspends() const;
    std::unique_ptr<TrafficSecrets> secrets_;  // until the records are ours
    std::unique_ptr<Tls13Records> records_;
    RecordCut cut_;
    unsigned emptyRecords_ = 0;  // in a row
    bool keyUpdateOwed_ = false;
    ReadBytes plainBuffer_;
    // Plaintext waiting for the current write to finish: our bytes, or a lent message.
    struct Pending {
        Bytes bytes;
        std::uint8_t head[kMaxLentHead];
        std::size_t headSize = 0;
        const std::uint8_t* body = nullptr;
        std::size_t bodySize = 0;
        std::shared_ptr<const void> keep;
        bool lent = false;
        std::size_t size() const { return lent ? headSize + bodySize : bytes.size(); }
    };
    // Seals the next record of a pending entry from `offset`; how much it took (0: failed).
    std::size_t sealNext(Pending& p, std::size_t offset);
    void dropPending();
    std::deque<Pending> pending_;
    Bytes gather_;  // a lent message in one piece, for OpenSSL's records
    std::size_t pendingBytes_ = 0;
    std::size_t pendingOffset_ = 0;  // into pending_.front()
    std::vector<Bytes> spares_;
    // Sized without zeroing: records are sealed straight into it.
    using Output = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;
    Output cipher_;      // being written
    std::size_t cipherOffset_ = 0;
    Output cipherNext_;  // made while a write is in flight

    bool grow_ = false;
    bool offloaded_ = false;
    bool writtenElsewhere_ = false;  // the socket's writes moved to another thread
    bool handshaking_ = false;
    bool started_ = false;
    bool reading_ = false;
    bool writing_ = false;
    bool readEnded_ = false;
    bool shutdownWanted_ = false;
    bool shutdownSent_ = false;
    bool closed_ = false;
};

}  // namespace tandem::tls

// One try at one channel: get a byte stream to the device (TCP to an
// address, or through the relay), run the TLS handshake and the hello over
// it, all within one time bound. The result is an established session.
// A token goes into the hello only as a proof bound to this TLS session.
// Every call and callback runs on the io_context's thread.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "connection/identity.hpp"
#include "relay_client/relay_channel.hpp"
#include "session/session.hpp"
#include "tls/tls_channel.hpp"
#include "wire/hello.hpp"

namespace tandem::connection {

class ChannelAttempt : public std::enable_shared_from_this<ChannelAttempt> {
public:
    // Runs once, unless cancel() came first.
    using Done = std::function<void(TandemClientError, std::shared_ptr<session::Session>)>;

    // An empty token sends no proof.
    static std::shared_ptr<ChannelAttempt> create(asio::io_context& io,
                                                  std::shared_ptr<const Identity> identity,
                                                  wire::ClientHello hello, std::string token,
                                                  std::chrono::milliseconds bound, Done done);
    ~ChannelAttempt();

    void connectTcp(const std::string& host, std::uint16_t port);
    void connectTcp(const asio::ip::tcp::endpoint& endpoint);
    void connectRelay(relay::RelayRequest request);
    // A TCP connection made some other way (a punched path).
    void connectSocket(asio::ip::tcp::socket socket);
    // Only a device with this fingerprint may take the hello (and its proof);
    // any other fails the attempt with DEVICE_MISMATCH. Before connecting.
    void requirePeer(std::string fingerprint) { requiredPeer_ = std::move(fingerprint); }
    // Stops the attempt; done does not run.
    void cancel();

private:
    ChannelAttempt(asio::io_context& io, std::shared_ptr<const Identity> identity, wire::ClientHello hello,
                   std::string token, std::chrono::milliseconds bound, Done done);
    void armDeadline();
    void onStream(std::unique_ptr<ByteStream> stream);
    void finish(TandemClientError code, std::shared_ptr<session::Session> session);

    asio::io_context& io_;
    std::shared_ptr<const Identity> identity_;
    wire::ClientHello hello_;
    std::string token_;
    std::chrono::milliseconds bound_;
    Done done_;
    asio::steady_timer deadline_;
    asio::ip::tcp::resolver resolver_;
    asio::ip::tcp::socket socket_;
    relay::Cancel relayCancel_;
    std::shared_ptr<tls::TlsChannel> tls_;
    std::shared_ptr<session::Session> session_;
    std::string requiredPeer_;
    bool deadlineArmed_ = false;
    bool finished_ = false;
};

}  // namespace tandem::connection

// The jobs of openTcpTunnel and closeTcpTunnel.
#pragma once

#include <cstdint>
#include <string>

#include "connection/connection_job.hpp"

namespace tandem::addon {

// Resolves with the tunnel's local port. On an object made with new, or one
// that is closed, it rejects with the tunnel-open text and "Not connected".
// A port the library refuses to report right after the open rejects with
// the library's text.
class OpenTunnelWorker : public ConnectionJob {
public:
    OpenTunnelWorker(Napi_tandem_connection* target, std::string service, std::uint16_t localPort)
        : ConnectionJob(target), service_(std::move(service)), localPort_(localPort) {}

protected:
    void run() override;
    void OnOK() override;

private:
    std::string service_;
    std::uint16_t localPort_;
};

// Resolves once the tunnel is closed; at once when there is none (also on an
// object made with new).
class CloseTunnelWorker : public ConnectionJob {
public:
    explicit CloseTunnelWorker(Napi_tandem_connection* target) : ConnectionJob(target) {}

protected:
    void run() override {
        if (ConnectionResources* r = resources()) r->closeTunnel();
    }
};

}  // namespace tandem::addon

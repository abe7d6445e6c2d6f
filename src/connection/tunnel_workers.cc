#include "connection/tunnel_workers.hpp"

#include <stdexcept>

#include "client/tandem_exception.hpp"

namespace tandem::addon {

void OpenTunnelWorker::run() {
    ConnectionResources* r = resources();
    if (!r)
        throw std::runtime_error(
            tunnelOpenFailure(service_, client::errorMessage(TANDEM_CLIENT_EC_NOT_CONNECTED)));
    r->openTunnel(service_, localPort_);
}

void OpenTunnelWorker::OnOK() {
    Napi::Env env = Env();
    Napi::HandleScope scope(env);
    try {
        deferred_.Resolve(Napi::Number::New(env, resources()->tunnelPort()));
    } catch (const std::exception& e) {
        deferred_.Reject(Napi::Error::New(env, e.what()).Value());
    }
}

}  // namespace tandem::addon

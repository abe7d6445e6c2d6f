// The job of TandemConnection.close().
#pragma once

#include "connection/connection_job.hpp"

namespace tandem::addon {

class CloseWorker : public ConnectionJob {
public:
    explicit CloseWorker(Napi_tandem_connection* target) : ConnectionJob(target) {}

protected:
    // An object made with new has nothing to close: it resolves.
    void run() override {
        if (ConnectionResources* r = resources()) r->close();
    }
};

}  // namespace tandem::addon

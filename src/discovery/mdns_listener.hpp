// The owner of the scanner's mDNS listener handle.
#pragma once

#include <memory>

#include "discovery/mdns_result_future.hpp"
#include "tandem_client.h"

namespace tandem::addon {

class MdnsListener {
public:
    explicit MdnsListener(TandemClient* client);
    ~MdnsListener();
    MdnsListener(const MdnsListener&) = delete;
    MdnsListener& operator=(const MdnsListener&) = delete;

    TandemClientListener* handle() const { return listener_; }

    // A future armed for the next result.
    std::shared_ptr<MdnsResultFuture> newResultFuture();
    // The pending future and every later one then resolve with an error.
    void stop();

private:
    TandemClient* client_;
    TandemClientListener* listener_;
};

}  // namespace tandem::addon

// A library future that delivers the next mDNS result of a listener.
#pragma once

#include <memory>

#include "client/owned_future.hpp"
#include "discovery/mdns_result.hpp"

namespace tandem::addon {

class MdnsResultFuture : public client::OwnedFuture {
public:
    explicit MdnsResultFuture(TandemClient* client) : OwnedFuture(client, true) {}

    // Where the library stores the result when the future resolves.
    TandemClientMdnsResult** slot() const { return resultSlot(); }

    // Blocks until the future resolves; throws Tandem_exception for a code
    // other than OK, otherwise takes the result out of the slot.
    std::shared_ptr<MdnsResult> waitResult();
};

}  // namespace tandem::addon

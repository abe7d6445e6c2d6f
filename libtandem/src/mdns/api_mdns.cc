// The C interface of the mDNS resolver: a listener fed by a browser.
#include <memory>
#include <new>
#include <string>

#include "core/context.hpp"
#include "core/future.hpp"
#include "core/listener.hpp"
#include "core/mdns_result.hpp"
#include "mdns/browser.hpp"
#include "mdns/dns_name.hpp"
#include "tandem_client.h"

namespace {

// An empty subtype passes. A dot is refused because the text has to stay a single DNS label.
bool validSubtype(const std::string& s) {
    return s.size() <= tandem::mdns::kMaxLabel && s.find('.') == std::string::npos;
}

}  // namespace

extern "C" {

TandemClientError tandem_client_mdns_resolver_init_listener(TandemClient* client, TandemClientListener* listener,
                                                            const char* subtype) {
    if (!client || !client->context || !listener || !listener->listener || !subtype)
        return TANDEM_CLIENT_EC_INVALID_ARGUMENT;
    try {
        const std::string sub = subtype;
        if (!validSubtype(sub)) return TANDEM_CLIENT_EC_INVALID_ARGUMENT;
        auto context = client->context;
        if (context->stopped() || listener->listener->stopped()) return TANDEM_CLIENT_EC_STOPPED;
        // The browser runs on the client's context and pushes into this listener, so both have to
        // share the same context.
        if (listener->listener->context() != context) return TANDEM_CLIENT_EC_INVALID_ARGUMENT;

        // Held weakly because the stop function bound below owns the browser: a strong reference
        // in the browser's callback would close a cycle for as long as the listener keeps that
        // function.
        std::weak_ptr<tandem::Listener> weak = listener->listener;
        auto browser = tandem::mdns::Browser::create(
            context, sub, [weak](tandem::mdns::Action action, const tandem::mdns::ServiceInfo& info) {
                auto l = weak.lock();
                if (!l) return;
                tandem::ListenerItem item;
                // The enum goes out as its number, so C callers see Add, Update and Remove as 0, 1
                // and 2.
                item.mdnsResult = new TandemClientMdnsResult{static_cast<int>(action), info.deviceId,
                                                             info.productId, info.txtJson};
                l->push(item);
            });
        if (!browser) return TANDEM_CLIENT_EC_OUT_OF_MEMORY;
        // Bound first, so a stop that races with the start still reaches the browser.
        TandemClientError ec = listener->listener->bind([browser] { browser->stop(); });
        if (ec != TANDEM_CLIENT_EC_OK) return ec;
        if (!browser->start()) {
            // The listener is already bound to a browser that will report nothing, so it is
            // stopped along with the failed start.
            listener->listener->stop();
            return TANDEM_CLIENT_EC_NOT_ATTACHED_TO_NETWORK;
        }
        return TANDEM_CLIENT_EC_OK;
    } catch (const std::bad_alloc&) {
        // Exceptions end here as codes, because they must not cross into a C caller.
        return TANDEM_CLIENT_EC_OUT_OF_MEMORY;
    } catch (...) {
        return TANDEM_CLIENT_EC_UNKNOWN;
    }
}

void tandem_client_listener_new_mdns_result(TandemClientListener* listener, TandemClientFuture* future,
                                            TandemClientMdnsResult** result) {
    if (!listener || !listener->listener || !result) {
        // The future is completed even for bad arguments, so whoever waits on it still gets an
        // answer.
        tandem::arm(future).complete(TANDEM_CLIENT_EC_INVALID_ARGUMENT);
        return;
    }
    listener->listener->next(future, nullptr, result);
}

// For null, -1 lies outside the action values 0 to 2.
int tandem_client_mdns_result_get_action(const TandemClientMdnsResult* r) { return r ? r->action : -1; }
// The text belongs to the result, so the pointer is good only until the result is freed.
const char* tandem_client_mdns_result_get_device_id(const TandemClientMdnsResult* r) {
    return r ? r->deviceId.c_str() : "";
}
const char* tandem_client_mdns_result_get_product_id(const TandemClientMdnsResult* r) {
    return r ? r->productId.c_str() : "";
}
const char* tandem_client_mdns_result_get_txt_items(const TandemClientMdnsResult* r) {
    // The fallback is an empty JSON object, so a caller can parse the text without a special case
    // for null.
    return r ? r->txtItems.c_str() : "{}";
}
void tandem_client_mdns_result_free(TandemClientMdnsResult* r) { delete r; }

}  // extern "C"

// A recording fake of the whole tandem_client C interface, for the binding's
// native tests: every call is logged with its arguments, results are
// scripted per function, futures resolve at once, on demand from the test,
// or through listener deliveries, and callbacks run on a callback thread of
// the fake's own. Handles are never really freed until reset(), so a use
// after free or a double free is caught and reported by errors().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tandem_client.h"

namespace fake {

struct Call {
    std::string name;               // e.g. "tandem_client_connection_free"
    std::vector<std::string> args;  // handles by name ("connection#1"), strings as given, numbers in decimal
};

// Forgets everything (handles, log, scripts). Call it only when nothing of
// the binding is alive any more.
void reset();

std::vector<Call> calls();
// The names of the calls in order, keeping only those that begin with one of the prefixes
// (all calls when empty).
std::vector<std::string> names(const std::vector<std::string>& prefixes = {});
std::vector<Call> callsTo(const std::string& name);
std::size_t count(const std::string& name);
// Waits until `name` has been called at least `n` times; false on timeout.
bool waitForCall(const std::string& name, std::size_t n,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The next results of a function returning TandemClientError, in order;
// when none is queued the function's default (OK unless set) is returned.
void scriptResult(const std::string& function, TandemClientError code);
void setDefaultResult(const std::string& function, TandemClientError code);
// Make tandem_client_new / tandem_client_connection_new / tandem_client_tcp_tunnel_new
// return null once.
void failNextCreation(const std::string& function);

// How the next futures of an operation ("tandem_client_connection_connect",
// "..._connection_close", "..._tcp_tunnel_open", "..._tcp_tunnel_close")
// resolve: a code at once, or nullopt for pending until resolve(). Default: OK at once.
void scriptFuture(const std::string& operation, std::optional<TandemClientError> outcome);

// Values the library hands out.
void setConnectionType(int type);                  // tandem_client_connection_get_type's *type
void setLocalPort(std::uint16_t port);             // tandem_client_tcp_tunnel_get_local_port
void setFingerprints(const std::string& device, const std::string& client);

// The futures made so far, by name, and the operation that armed each last.
std::vector<std::string> futures();
std::string lastFutureOf(const std::string& operation);
// Resolves a pending future; its callback is posted to the callback thread.
void resolve(const std::string& future, TandemClientError code);
bool isFreed(const std::string& handle);

// Deliveries of the listener bound to the last connection's events / to the
// last mDNS browse.
void pushConnectionEvent(int event);
struct MdnsDelivery {
    int action = 0;
    std::string deviceId;
    std::string productId;
    std::string txtItems = "{}";
};
// Returns the result's handle name.
std::string pushMdnsResult(const MdnsDelivery& delivery);
// Waits until the last mDNS browse has a future waiting for its next result.
bool waitForMdnsWaiter(std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Runs fn on the callback thread, after what is queued there.
void postToCallbackThread(std::function<void()> fn);
// Waits until no callback is queued or running.
void drainCallbacks();
// Runs fn when `function` is called (after it is logged, before it acts).
void onCall(const std::string& function, std::function<void()> fn);

// Problems seen: double frees, uses after free, waits that never ended.
std::vector<std::string> errors();
// Handles made and never freed, and strings handed out and never given back.
std::vector<std::string> unfreed();

}  // namespace fake

// The fake's internal state, shared by its control functions and its C interface.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_tandem.hpp"

// The virtual destructor lets State::handles delete any handle through this base, and makes the
// dynamic_cast lookups by type possible.
struct FakeHandle {
    virtual ~FakeHandle() = default;
    std::string name;
    bool freed = false;
};

struct TandemClient : FakeHandle {
    bool stopped = false;
};

// Goes from unarmed to armed to resolved, and armFuture() takes it back to armed for another
// round. The callback and out-pointers belong to one round.
struct TandemClientFuture : FakeHandle {
    TandemClient* client = nullptr;
    std::string operation;
    bool armed = false;
    bool resolved = false;
    TandemClientError code = 0;
    TandemClientFutureCallback callback = nullptr;
    void* userData = nullptr;
    int* eventOut = nullptr;
    TandemClientMdnsResult** resultOut = nullptr;
};

struct TandemClientMdnsResult : FakeHandle {
    fake::MdnsDelivery delivery;
};

struct TandemClientConnection : FakeHandle {
    TandemClient* client = nullptr;
};

// A delivery goes straight to the waiter when there is a usable one and is queued otherwise. The
// pointers in results do not own; State::handles does.
struct TandemClientListener : FakeHandle {
    TandemClient* client = nullptr;
    TandemClientConnection* connection = nullptr;  // bound to its events
    bool mdns = false;                             // bound to a browse
    bool stopped = false;
    std::deque<int> events;
    std::deque<TandemClientMdnsResult*> results;
    TandemClientFuture* waiter = nullptr;
};

struct TandemClientTcpTunnel : FakeHandle {
    TandemClientConnection* connection = nullptr;
};

namespace fake {

struct State {
    std::mutex mutex;
    // Shared by waits on different conditions (calls logged, callbacks queued or finished, a
    // waiter present), hence notify_all, with each waiter testing its own predicate.
    std::condition_variable changed;
    std::vector<Call> log;
    std::vector<std::string> errors;
    std::map<std::string, std::deque<TandemClientError>> results;
    std::map<std::string, TandemClientError> defaults;
    std::set<std::string> failCreation;
    std::map<std::string, std::deque<std::optional<TandemClientError>>> futureOutcomes;
    std::map<std::string, std::function<void()>> hooks;
    int connectionType = 1;
    std::uint16_t localPort = 0;
    std::string deviceFingerprint = "device-fingerprint";
    std::string clientFingerprint = "client-fingerprint";
    std::map<std::string, int> counters;
    // The sole owner of the handles, in creation order. The searches for the "last" listener or
    // future rely on that order.
    std::vector<std::unique_ptr<FakeHandle>> handles;
    std::set<char*> strings;
    int keys = 0;

    // Callback thread.
    std::deque<std::function<void()>> callbacks;
    bool callbackRunning = false;
};

State& state();

// Logs a call and runs its hook (without the lock).
void record(const std::string& name, std::vector<std::string> args);

// With the lock held:
template <typename T>
T* makeHandle(State& s, const std::string& kind) {
    auto handle = std::make_unique<T>();
    // A missing counter starts at 0 and is raised before use, so the first "mdns_result" is named
    // "mdns_result#1" and the next "mdns_result#2".
    handle->name = kind + "#" + std::to_string(++s.counters[kind]);
    T* raw = handle.get();
    s.handles.push_back(std::move(handle));
    return raw;
}
std::string nameOf(const FakeHandle* handle);
TandemClientError nextResult(State& s, const std::string& function);
// Reports the use of a freed or null handle; true when it is usable.
bool usable(State& s, const FakeHandle* handle, const std::string& function);
void armFuture(State& s, TandemClientFuture* future, const std::string& operation);
void resolveLocked(State& s, TandemClientFuture* future, TandemClientError code);
char* handOut(State& s, const std::string& text);
bool onCallbackThread();

}  // namespace fake

/*
 * Keeps one process-wide state behind one mutex and one condition variable: a call log, scripted
 * outcomes, the handles made, and a queue of callbacks that a detached thread runs one after
 * another. The helpers that take a State& expect the caller to hold the mutex or to be its sole
 * user, while the control functions lock it themselves; the mutex is not recursive, so the two
 * kinds must not be mixed. Resolving a future queues its callback, and callbackLoop() later runs
 * it unlocked. A freed handle stays in memory, marked, until reset() destroys the whole set.
 */
#include "fake_state.hpp"

#include <cstdlib>
#include <cstring>
#include <thread>

namespace fake {

namespace {

// Read without the mutex. It is written inside the call_once of startCallbackThread(), so a thread
// must have gone through state() before it compares its own id with this one.
std::thread::id callbackThreadId;

// Has no exit: the thread is detached and lasts as long as the process. Its own first call to
// state() waits in call_once until the starting thread has stored callbackThreadId, so no callback
// can run before the id is known.
void callbackLoop() {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        s.changed.wait(lock, [&] { return !s.callbacks.empty(); });
        std::function<void()> fn = std::move(s.callbacks.front());
        s.callbacks.pop_front();
        // Raised before the unlock. Otherwise drainCallbacks() could see an empty queue and return
        // while the callback just taken off it is still at work.
        s.callbackRunning = true;
        // The callback runs unlocked because it may call back into functions that take this mutex,
        // such as record() or resolve(), which would otherwise deadlock.
        lock.unlock();
        fn();
        lock.lock();
        s.callbackRunning = false;
        s.changed.notify_all();
    }
}

void startCallbackThread() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::thread thread(callbackLoop);
        callbackThreadId = thread.get_id();
        thread.detach();
    });
}

bool startsWithAny(const std::string& name, const std::vector<std::string>& prefixes) {
    // With no prefixes everything matches, which is what makes names() without arguments return
    // the whole log.
    if (prefixes.empty()) return true;
    for (const auto& p : prefixes)
        if (name.compare(0, p.size(), p) == 0) return true;
    return false;
}

// Needs the lock held, except while state() builds the object and no other thread can see it yet.
void resetDefaults(State& s) {
    s.defaults.clear();
    // A fresh connection answers that it is not connected.
    s.defaults["tandem_client_connection_get_type"] = TANDEM_CLIENT_EC_NOT_CONNECTED;
}

}  // namespace

// The object is allocated once and not deleted, so the detached callback thread can still use it
// while static objects are being destroyed at exit.
State& state() {
    static State* s = [] {
        auto* fresh = new State();
        resetDefaults(*fresh);
        return fresh;
    }();
    startCallbackThread();
    return *s;
}

bool onCallbackThread() { return std::this_thread::get_id() == callbackThreadId; }

// Logs first, then runs the hook, so a hook that reads calls() finds the call that triggered it.
// The hook is copied under the lock and run after it is released, as it may use control functions
// that lock again.
void record(const std::string& name, std::vector<std::string> args) {
    State& s = state();
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.log.push_back(Call{name, std::move(args)});
        auto it = s.hooks.find(name);
        if (it != s.hooks.end()) hook = it->second;
        s.changed.notify_all();
    }
    if (hook) hook();
}

std::string nameOf(const FakeHandle* handle) { return handle ? handle->name : "null"; }

// Takes a scripted code first, then the function's default, then OK. With one code X scripted and
// no default set, the first call gets X and the second gets OK. Needs the lock held.
TandemClientError nextResult(State& s, const std::string& function) {
    auto& queue = s.results[function];
    if (!queue.empty()) {
        TandemClientError code = queue.front();
        queue.pop_front();
        return code;
    }
    auto it = s.defaults.find(function);
    return it == s.defaults.end() ? TANDEM_CLIENT_EC_OK : it->second;
}

bool usable(State& s, const FakeHandle* handle, const std::string& function) {
    if (!handle) {
        s.errors.push_back(function + ": null handle");
        return false;
    }
    // Reading the flag and the name of a freed handle is valid here because State::handles still
    // owns the object; this holds until reset().
    if (handle->freed) {
        s.errors.push_back(function + ": use after free of " + handle->name);
        return false;
    }
    return true;
}

// Starts a new round on a future that may have been used before. It wipes the callback and both
// out-pointers, so a caller has to set those after arming, not before.
void armFuture(State&, TandemClientFuture* future, const std::string& operation) {
    future->operation = operation;
    future->armed = true;
    future->resolved = false;
    future->code = TANDEM_CLIENT_EC_FUTURE_NOT_RESOLVED;
    future->callback = nullptr;
    future->userData = nullptr;
    future->eventOut = nullptr;
    future->resultOut = nullptr;
}

// The first outcome of a round wins and later ones are ignored. The callback is queued rather than
// called, since the lock is held here and callbacks belong on the callback thread.
void resolveLocked(State& s, TandemClientFuture* future, TandemClientError code) {
    if (future->resolved || future->freed) return;  // a freed future drops its outcome
    future->resolved = true;
    future->code = code;
    if (future->callback) {
        TandemClientFutureCallback cb = future->callback;
        void* user = future->userData;
        future->callback = nullptr;
        future->userData = nullptr;
        s.callbacks.push_back([cb, future, code, user] { cb(future, code, user); });
    }
    s.changed.notify_all();
}

// Copies the text with its terminator and remembers the pointer, so that unfreed() can count it
// until it is given back. Needs the lock held.
char* handOut(State& s, const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(out, text.c_str(), text.size() + 1);
    s.strings.insert(out);
    return out;
}

// ---- Control ----

void reset() {
    // Must come before the lock, which draining takes itself. Queued callbacks carry raw future
    // pointers, and clearing the handles below would leave them dangling.
    drainCallbacks();
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.log.clear();
    s.errors.clear();
    s.results.clear();
    resetDefaults(s);
    s.failCreation.clear();
    s.futureOutcomes.clear();
    s.hooks.clear();
    s.connectionType = 1;
    s.localPort = 0;
    s.deviceFingerprint = "device-fingerprint";
    s.clientFingerprint = "client-fingerprint";
    // Numbering starts over with the handles, so the first handle of a kind is "#1" again in the
    // next test.
    s.counters.clear();
    s.handles.clear();
    for (char* str : s.strings) std::free(str);
    s.strings.clear();
    s.keys = 0;
}

std::vector<Call> calls() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.log;
}

std::vector<std::string> names(const std::vector<std::string>& prefixes) {
    std::vector<std::string> out;
    for (const Call& c : calls())
        if (startsWithAny(c.name, prefixes)) out.push_back(c.name);
    return out;
}

std::vector<Call> callsTo(const std::string& name) {
    std::vector<Call> out;
    for (const Call& c : calls())
        if (c.name == name) out.push_back(c);
    return out;
}

std::size_t count(const std::string& name) { return callsTo(name).size(); }

// Counts over the whole log since the last reset, so calls made before the wait began count too:
// with two already logged, n = 2 returns true at once.
bool waitForCall(const std::string& name, std::size_t n, std::chrono::milliseconds timeout) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.changed.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const Call& c : s.log)
            if (c.name == name) ++seen;
        return seen >= n;
    });
}

void scriptResult(const std::string& function, TandemClientError code) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.results[function].push_back(code);
}

void setDefaultResult(const std::string& function, TandemClientError code) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.defaults[function] = code;
}

void failNextCreation(const std::string& function) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A set, so asking twice for the same function before it is called leaves one entry, not two
    // failures.
    s.failCreation.insert(function);
}

void scriptFuture(const std::string& operation, std::optional<TandemClientError> outcome) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.futureOutcomes[operation].push_back(outcome);
}

void setConnectionType(int type) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.connectionType = type;
}

void setLocalPort(std::uint16_t port) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.localPort = port;
}

void setFingerprints(const std::string& device, const std::string& client) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.deviceFingerprint = device;
    s.clientFingerprint = client;
}

std::vector<std::string> futures() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<std::string> out;
    for (const auto& h : s.handles)
        if (dynamic_cast<TandemClientFuture*>(h.get())) out.push_back(h->name);
    return out;
}

// Goes by creation order, not by arming order: the newest future whose latest operation matches
// wins, freed or not. The result is empty when none matches.
std::string lastFutureOf(const std::string& operation) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::string found;
    for (const auto& h : s.handles)
        if (auto* f = dynamic_cast<TandemClientFuture*>(h.get()))
            if (f->operation == operation) found = f->name;
    return found;
}

// An unknown name does nothing, and neither does a future that is already resolved or freed.
void resolve(const std::string& future, TandemClientError code) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const auto& h : s.handles)
        if (h->name == future)
            if (auto* f = dynamic_cast<TandemClientFuture*>(h.get())) resolveLocked(s, f, code);
}

bool isFreed(const std::string& handle) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const auto& h : s.handles)
        if (h->name == handle) return h->freed;
    // A name that was not found reads the same as a live handle.
    return false;
}

// A waiter resolved by hand or freed since it armed is no longer waiting: its out-pointers
// may point at memory its owner has released.
static TandemClientFuture* takeWaiter(TandemClientListener* listener) {
    TandemClientFuture* f = listener->waiter;
    // Cleared even when the waiter turns out to be stale, so the delivery at hand is queued and
    // the next one does not look at that future again.
    listener->waiter = nullptr;
    return f && !f->resolved && !f->freed ? f : nullptr;
}

// The newest live listener bound to a connection receives the event. Without one, or when it is
// stopped, the event is dropped; without a waiting future it is queued.
void pushConnectionEvent(int event) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    TandemClientListener* target = nullptr;
    for (const auto& h : s.handles)
        if (auto* l = dynamic_cast<TandemClientListener*>(h.get()))
            if (l->connection && !l->freed) target = l;
    if (!target || target->stopped) return;
    if (TandemClientFuture* f = takeWaiter(target)) {
        // Written before the future resolves, so whoever wakes on the result already finds the
        // event in place.
        if (f->eventOut) *f->eventOut = event;
        resolveLocked(s, f, TANDEM_CLIENT_EC_OK);
    } else {
        target->events.push_back(event);
    }
}

std::string pushMdnsResult(const MdnsDelivery& delivery) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto* result = makeHandle<TandemClientMdnsResult>(s, "mdns_result");
    result->delivery = delivery;
    TandemClientListener* target = nullptr;
    for (const auto& h : s.handles)
        if (auto* l = dynamic_cast<TandemClientListener*>(h.get()))
            if (l->mdns && !l->freed) target = l;
    if (!target || target->stopped) {
        // Marked as freed so that unfreed() does not blame the binding for a result it was not
        // given.
        result->freed = true;  // nobody receives it
    } else if (TandemClientFuture* f = takeWaiter(target)) {
        if (f->resultOut) *f->resultOut = result;
        resolveLocked(s, f, TANDEM_CLIENT_EC_OK);
    } else {
        target->results.push_back(result);
    }
    return result->name;
}

bool waitForMdnsWaiter(std::chrono::milliseconds timeout) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.changed.wait_for(lock, timeout, [&] {
        TandemClientListener* target = nullptr;
        for (const auto& h : s.handles)
            if (auto* l = dynamic_cast<TandemClientListener*>(h.get()))
                if (l->mdns && !l->freed) target = l;
        return target && target->waiter && !target->waiter->resolved && !target->waiter->freed;
    });
}

void postToCallbackThread(std::function<void()> fn) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.callbacks.push_back(std::move(fn));
    s.changed.notify_all();
}

void drainCallbacks() {
    State& s = state();
    // On the callback thread callbackRunning is true for the very callback that is asking, so
    // waiting would not end.
    if (onCallbackThread()) return;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.changed.wait(lock, [&] { return s.callbacks.empty() && !s.callbackRunning; });
}

// Keeps one hook per function: a second call replaces the first, and an empty function switches
// the hook off.
void onCall(const std::string& function, std::function<void()> fn) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.hooks[function] = std::move(fn);
}

std::vector<std::string> errors() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.errors;
}

std::vector<std::string> unfreed() {
    // Callbacks still queued may free handles, so they finish before the count is taken.
    drainCallbacks();
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<std::string> out;
    for (const auto& h : s.handles)
        if (!h->freed) out.push_back(h->name);
    for (std::size_t i = 0; i < s.strings.size(); ++i) out.push_back("a string handed out");
    return out;
}

}  // namespace fake

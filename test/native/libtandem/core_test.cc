// Contexts, futures, listeners and keys of the client library.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <asio.hpp>

#include "core/context.hpp"
#include "core/keys.hpp"
#include "core/listener.hpp"
#include "core/socket_errors.hpp"
#include "daemon_support/key_file.hpp"
#include "tandem_client.h"

namespace {

using namespace std::chrono_literals;

// A context with one listener whose next() arms a future that stays pending
// until the test pushes an event.
struct Fixture : ::testing::Test {
    // Members are built in declaration order, so the client exists before the listener made from
    // it. TearDown frees them in the opposite order.
    TandemClient* client = tandem_client_new();
    TandemClientListener* listener = tandem_client_listener_new(client);
    void TearDown() override {
        tandem_client_listener_free(listener);
        tandem_client_free(client);
    }
    // Goes straight to the inner listener object. The int behind event must stay valid until the
    // future resolves or is freed, because the event code is written there.
    void armEvent(TandemClientFuture* f, int* event) { listener->listener->next(f, event, nullptr); }
    // A push needs no armed future: the item is queued and the next arming takes it.
    void push(int event) { listener->listener->push(tandem::ListenerItem{event, nullptr}); }
};

// Shared by the test thread and the context's thread. recordCallback changes the fields under m,
// and the record must outlive each future it is registered with.
struct CallbackRecord {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    TandemClientError code = -1;
    std::thread::id thread;
    // The count is cumulative, so waitFor(2) means the second call since the record was made. A
    // callback that ran before the wait still counts, and a missing one gives false after 5 s
    // instead of a hang.
    bool waitFor(int n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 5s, [&] { return calls >= n; });
    }
};

void recordCallback(TandemClientFuture*, TandemClientError ec, void* user) {
    auto* r = static_cast<CallbackRecord*>(user);
    std::lock_guard<std::mutex> lock(r->m);
    ++r->calls;
    r->code = ec;
    r->thread = std::this_thread::get_id();
    // Notifying while the lock is held keeps a woken waiter inside waitFor until this function is
    // done with the condition variable.
    r->cv.notify_all();
}

TEST(Errors, SocketFailuresKeepTheirCause) {
    // Several causes may share one code: broken_pipe and connection_reset both become
    // CONNECTION_RESET. An empty error_code is success, and access_denied falls to the general
    // NETWORK_ERROR.
    const std::pair<std::error_code, TandemClientError> cases[] = {
        {{}, TANDEM_CLIENT_EC_OK},
        {asio::error::eof, TANDEM_CLIENT_EC_CONNECTION_CLOSED},
        {asio::error::connection_refused, TANDEM_CLIENT_EC_CONNECTION_REFUSED},
        {asio::error::timed_out, TANDEM_CLIENT_EC_TIMED_OUT},
        {asio::error::connection_reset, TANDEM_CLIENT_EC_CONNECTION_RESET},
        {asio::error::broken_pipe, TANDEM_CLIENT_EC_CONNECTION_RESET},
        {asio::error::host_unreachable, TANDEM_CLIENT_EC_HOST_UNREACHABLE},
        {asio::error::network_unreachable, TANDEM_CLIENT_EC_HOST_UNREACHABLE},
        {asio::error::host_not_found, TANDEM_CLIENT_EC_NAME_NOT_FOUND},
        {asio::error::host_not_found_try_again, TANDEM_CLIENT_EC_NAME_NOT_FOUND},
        {asio::error::address_in_use, TANDEM_CLIENT_EC_PORT_IN_USE},
        {asio::error::access_denied, TANDEM_CLIENT_EC_NETWORK_ERROR},
    };
    for (const auto& [ec, code] : cases) EXPECT_EQ(code, tandem::fromSocketError(ec)) << ec.message();
}

TEST(Errors, EveryCodeHasItsOwnText) {
    std::set<std::string> texts;
    int n = 0;
// Applied to each row of the error table. The set drops repeated texts while n counts rows, so two
// codes with the same text leave the set smaller than n.
#define TANDEM_TEST_COUNT(name, value, text) \
    texts.insert(tandem_client_error_get_message(value));  \
    ++n;
    TANDEM_CLIENT_ERROR_TABLE(TANDEM_TEST_COUNT)
#undef TANDEM_TEST_COUNT
    EXPECT_EQ(static_cast<size_t>(n), texts.size());
    EXPECT_EQ(0, TANDEM_CLIENT_EC_OK);
    // A number outside the table gets a fixed text, so callers can print the result for any code.
    EXPECT_STREQ("Unknown error code", tandem_client_error_get_message(-77));
}

TEST_F(Fixture, PendingFutureIsNotResolvedAndTimedWaitExpires) {
    TandemClientFuture* f = tandem_client_future_new(client);
    int event = -1;
    armEvent(f, &event);
    EXPECT_EQ(TANDEM_CLIENT_EC_FUTURE_NOT_RESOLVED, tandem_client_future_error_code(f));
    auto start = std::chrono::steady_clock::now();
    // The timeout is in milliseconds, as the 20ms check below shows. Expiry leaves the future
    // armed, which is why push(7) can still resolve it.
    EXPECT_EQ(TANDEM_CLIENT_EC_FUTURE_NOT_RESOLVED, tandem_client_future_timed_wait(f, 20));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    // A negative timeout is an error, not a request to wait forever.
    EXPECT_EQ(TANDEM_CLIENT_EC_INVALID_ARGUMENT, tandem_client_future_timed_wait(f, -1));
    push(7);
    EXPECT_EQ(TANDEM_CLIENT_EC_OK, tandem_client_future_wait(f));
    // Reading event is in order here because wait returns after the code has been stored.
    EXPECT_EQ(7, event);
    tandem_client_future_free(f);
}

TEST_F(Fixture, CallbackRunsOnceOnTheContextThread) {
    TandemClientFuture* f = tandem_client_future_new(client);
    int event = -1;
    armEvent(f, &event);
    CallbackRecord record;
    tandem_client_future_set_callback(f, recordCallback, &record);
    push(3);
    push(4);  // queued for the next arming; must not call the callback again
    ASSERT_TRUE(record.waitFor(1));
    // A call that must not happen cannot be waited for, so the test leaves 50 ms for a wrong
    // second one to show up.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(1, record.calls);
    EXPECT_EQ(TANDEM_CLIENT_EC_OK, record.code);
    EXPECT_NE(std::this_thread::get_id(), record.thread);
    // Learns the context thread's id by running a task there, then compares it with the thread the
    // callback ran on.
    EXPECT_EQ(record.thread, [&] {
        std::thread::id id;
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        // The task captures the lambda's locals by reference, so the lambda must not return before
        // done is set.
        client->context->post([&] {
            std::lock_guard<std::mutex> lock(m);
            id = std::this_thread::get_id();
            done = true;
            cv.notify_one();
        });
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done; });
        return id;
    }());
    EXPECT_EQ(3, event);
    // Re-arming delivers the queued event; a callback set after resolution still runs once.
    armEvent(f, &event);
    // No wait is needed: with 4 already queued, next() stores it before it returns.
    EXPECT_EQ(4, event);
    // The same record is used again, so its count goes from 1 to 2 and waitFor(2) waits for this
    // call.
    tandem_client_future_set_callback(f, recordCallback, &record);
    ASSERT_TRUE(record.waitFor(2));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(2, record.calls);
    tandem_client_future_free(f);
}

TEST_F(Fixture, FreeingAPendingFutureDropsTheOutcome) {
    TandemClientFuture* f = tandem_client_future_new(client);
    // On the heap so that its storage can end before the push. A late write would then hit freed
    // memory, which a memory checker reports.
    auto* event = new int(-1);
    armEvent(f, event);
    CallbackRecord record;
    tandem_client_future_set_callback(f, recordCallback, &record);
    // Freeing detaches both the event pointer and the callback, so the push below finds nothing
    // armed.
    tandem_client_future_free(f);
    delete event;  // the library must not write here any more
    push(9);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(0, record.calls);
}

TEST_F(Fixture, StopResolvesPendingAndLaterFuturesWithStopped) {
    TandemClientFuture* f = tandem_client_future_new(client);
    int event = -1;
    armEvent(f, &event);
    CallbackRecord record;
    tandem_client_future_set_callback(f, recordCallback, &record);
    // Stopping ends the pending future through its callback. TearDown still frees the client
    // afterwards, so free has to accept a stopped one.
    tandem_client_stop(client);
    ASSERT_TRUE(record.waitFor(1));
    EXPECT_EQ(TANDEM_CLIENT_EC_STOPPED, record.code);
    EXPECT_EQ(TANDEM_CLIENT_EC_STOPPED, tandem_client_future_error_code(f));
    // Arming after the stop must resolve the future too, otherwise the wait below would never end.
    armEvent(f, &event);
    EXPECT_EQ(TANDEM_CLIENT_EC_STOPPED, tandem_client_future_wait(f));
    // A stop carries no event, so the caller's int keeps its starting value.
    EXPECT_EQ(-1, event);
    tandem_client_future_free(f);
}

TEST_F(Fixture, StoppedListenerResolvesPendingAndLaterFutures) {
    TandemClientFuture* f = tandem_client_future_new(client);
    int event = -1;
    armEvent(f, &event);
    // Only the listener stops here; the client keeps running, unlike in the test above.
    tandem_client_listener_stop(listener);
    EXPECT_EQ(TANDEM_CLIENT_EC_STOPPED, tandem_client_future_wait(f));
    armEvent(f, &event);
    // Any failure will do for a later arming; the exact code is left open.
    EXPECT_NE(TANDEM_CLIENT_EC_OK, tandem_client_future_wait(f));
    tandem_client_future_free(f);
}

TEST_F(Fixture, WaitOnTheCallbackThreadDoesNotDeadlock) {
    TandemClientFuture* f = tandem_client_future_new(client);
    int event = -1;
    armEvent(f, &event);
    std::atomic<int> seen{-1};
    std::atomic<bool> done{false};
    // Waiting on the context's own thread would block the thread that has to run the context's
    // work, so the library must detect this and return an error.
    client->context->post([&] {
        seen = tandem_client_future_wait(f);
        // Set after seen, so once the test thread reads done as true, seen holds the result.
        done = true;
    });
    // At most 500 rounds of 5 ms, about 2.5 s, so a deadlock shows as a failed assertion below.
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(done);
    EXPECT_EQ(TANDEM_CLIENT_EC_WOULD_DEADLOCK, seen.load());
    // The refused wait must leave the future pending; this push proves that it still resolves.
    push(1);
    EXPECT_EQ(TANDEM_CLIENT_EC_OK, tandem_client_future_wait(f));
    tandem_client_future_free(f);
}

TEST(Context, FreeWithoutStopEndsPendingWorkAndJoins) {
    TandemClient* client = tandem_client_new();
    ASSERT_NE(nullptr, client);
    TandemClientListener* listener = tandem_client_listener_new(client);
    TandemClientFuture* f = tandem_client_future_new(client);
    int event = -1;
    listener->listener->next(f, &event, nullptr);
    CallbackRecord record;
    tandem_client_future_set_callback(f, recordCallback, &record);
    tandem_client_free(client);  // drains the callback before it returns
    // Read without waitFor, because the callback has finished by the time free returns.
    EXPECT_EQ(1, record.calls);
    EXPECT_EQ(TANDEM_CLIENT_EC_STOPPED, record.code);
    // The future and the listener are freed after their client here, so both handles must outlive
    // it.
    tandem_client_future_free(f);
    tandem_client_listener_free(listener);
}

// A context's thread ends on its own once nothing is left to run (stopped
// listeners, closed sockets); free then has no callbacks to wait for and must
// not sit out its bound for them (a scan running at process exit did, 1 s).
TEST(Context, FreeAfterTheIoThreadEndedReturnsAtOnce) {
    TandemClient* client = tandem_client_new();
    ASSERT_NE(nullptr, client);
    // Stopping the io_context makes its run() return, which ends the thread before free is called.
    // The sleep gives it time to do so.
    client->context->io().stop();
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    tandem_client_free(client);
    // Half of the one-second bound, so sitting out that bound fails while a slow machine still has
    // room.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST(Keys, PrivateKeysParseBackAndFingerprintsDiffer) {
    TandemClient* client = tandem_client_new();
    std::set<std::string> fingerprints;
    for (int i = 0; i < 3; ++i) {
        char* pem = nullptr;
        ASSERT_EQ(TANDEM_CLIENT_EC_OK, tandem_client_create_private_key(client, &pem));
        ASSERT_NE(nullptr, pem);
        // With -1 OpenSSL takes the length from the terminating NUL. The BIO reads pem in place,
        // so pem has to outlive it.
        BIO* bio = BIO_new_mem_buf(pem, -1);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        // Freed before the assertion, which may leave the test.
        BIO_free(bio);
        ASSERT_NE(nullptr, key) << pem;
        EXPECT_EQ(EVP_PKEY_EC, EVP_PKEY_base_id(key));
        char group[64] = {0};
        size_t len = 0;
        // The base id says only that this is an elliptic curve key; the curve's name has to be
        // asked for separately.
        EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &len);
        EXPECT_STREQ("prime256v1", group);
        std::string fp = tandem::crypto::fingerprint(key);
        EXPECT_EQ(64u, fp.size());
        // npos means that no character falls outside the set, so upper-case hex would fail too.
        EXPECT_EQ(std::string::npos, fp.find_first_not_of("0123456789abcdef"));
        fingerprints.insert(fp);
        EVP_PKEY_free(key);
        tandem_client_string_free(pem);
    }
    // The set drops duplicates, so a key handed out twice would leave fewer than three entries.
    EXPECT_EQ(3u, fingerprints.size());
    EXPECT_EQ(TANDEM_CLIENT_EC_INVALID_ARGUMENT, tandem_client_create_private_key(client, nullptr));
    tandem_client_free(client);
}

TEST(Keys, CertificateCarriesTheKeysFingerprintAndVerifies) {
    auto key = tandem::crypto::generateKey();
    auto cert = tandem::crypto::selfSignedCertificate(key.get(), "device");
    ASSERT_TRUE(cert);
    // The certificate is self-signed, so the key it carries is also the one that verifies its
    // signature; OpenSSL returns 1 for a match.
    EXPECT_EQ(1, X509_verify(cert.get(), key.get()));
    // Both calls must give the same value, so a device known by its key can be recognised from the
    // certificate it presents.
    EXPECT_EQ(tandem::crypto::fingerprint(key.get()), tandem::crypto::certificateFingerprint(cert.get()));
    // Bad text gives an empty holder here, whereas loadOrCreateKey throws on a file with such
    // text.
    EXPECT_FALSE(tandem::crypto::parsePrivateKey("not a key"));
}

// Copies the file byte for byte, since istreambuf_iterator does not skip white space. A file that
// cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(KeyFile, CreatedPrivateOnceThenLoadedAndNeverWrittenThroughWhatIsThere) {
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/key-file-test-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = tmpl;
    const mode_t oldMask = umask(0);  // the file's mode must not come from the umask

    const std::string path = dir + "/device.key";
    auto created = tandem::crypto::loadOrCreateKey(path);
    // The umask belongs to the whole process, so it is put back before an assertion can leave the
    // test.
    umask(oldMask);
    ASSERT_TRUE(created);
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // The mask drops the file type bits and keeps the permissions.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // The file exists now, so this call must load it; a newly made key would have another
    // fingerprint.
    auto loaded = tandem::crypto::loadOrCreateKey(path);
    EXPECT_EQ(tandem::crypto::fingerprint(created.get()), tandem::crypto::fingerprint(loaded.get()));

    // A dangling link: writing through it would put the key where the link points.
    const std::string target = dir + "/elsewhere", link = dir + "/link.key";
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    EXPECT_THROW(tandem::crypto::loadOrCreateKey(link), std::runtime_error);
    // A non-zero result means the link's target still does not exist, so nothing was written
    // through it.
    EXPECT_NE(0, access(target.c_str(), F_OK));
    // A file that is not a key is refused, not replaced.
    const std::string junk = dir + "/junk.key";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // load.
    std::ofstream(junk) << "not a key\n";
    EXPECT_THROW(tandem::crypto::loadOrCreateKey(junk), std::runtime_error);
    EXPECT_EQ("not a key\n", readFile(junk));
    // Without a path: a fresh key each time, nothing on disk.
    EXPECT_NE(tandem::crypto::fingerprint(tandem::crypto::loadOrCreateKey("").get()),
              tandem::crypto::fingerprint(tandem::crypto::loadOrCreateKey("").get()));

    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace

// The resolver listener and the responder talking over real multicast. Each
// exchange runs in a child process inside a network namespace of its own
// (only loopback, made multicast-capable), so nothing reaches a real
// interface; where no namespace can be made, the exchanges are skipped.
#include <gtest/gtest.h>

#include <net/if.h>
#include <net/route.h>
#include <poll.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/reaper.hpp"
#include "daemon_support/mdns/responder.hpp"
#include "mdns/dns_message.hpp"
#include "mdns/service_cache.hpp"
#include "tandem_client.h"

namespace {

using tandem::mdns::Responder;
using tandem::mdns::ResponderConfig;

// Runs the public resolver API against real responders over loopback multicast. For each exchange
// inNamespace() forks a child that makes its network, runs the body and sends back a text through
// a pipe; an empty text is success. Only that text and the exit status reach the parent, so bodies
// return strings instead of using GoogleTest checks. Inside a body, Responders keeps its objects
// on one io thread and Resolver waits on the calling thread. This exit status tells "no namespace
// available" apart from a finished exchange.
constexpr int kSkip = 77;

// A new namespace starts with its loopback down and without routes. This brings it up and, if
// asked, marks it for multicast and routes the multicast range to it. After the first failure `ok`
// skips the remaining steps, yet the socket is still closed.
bool setUpLoopback(bool multicast) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    // Reads the present flags first, so that the new ones are added to them and do not replace
    // them.
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | (multicast ? IFF_MULTICAST : 0));
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (ok && multicast) {
        rtentry rt{};
        auto* dst = reinterpret_cast<sockaddr_in*>(&rt.rt_dst);
        dst->sin_family = AF_INET;
        dst->sin_addr.s_addr = htonl(0xE0000000u);  // 224.0.0.0/4
        auto* mask = reinterpret_cast<sockaddr_in*>(&rt.rt_genmask);
        mask->sin_family = AF_INET;
        // The mask keeps the top four bits, so the route covers every IPv4 multicast group, the
        // mDNS one included.
        mask->sin_addr.s_addr = htonl(0xF0000000u);
        // rt_dev is a plain char pointer, so the name needs a writable array that lives until the
        // ioctl.
        char dev[] = "lo";
        rt.rt_dev = dev;
        rt.rt_flags = RTF_UP;
        ok = ::ioctl(fd, SIOCADDRT, &rt) == 0;
    }
    ::close(fd);
    return ok;
}

// Runs `body` in a child inside a fresh network namespace; its text is the
// failure ("" for none). Nothing is left behind: the namespace ends with the child.
void inNamespace(const std::function<std::string()>& body, bool multicast = true) {
    // The child starts threads of its own, which needs a parent with one thread:
    // freed contexts' threads end first.
    tandem::Reaper::instance().settle();
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        ::alarm(60);  // a hung exchange ends as a failure, not a hung test run
        // The child leaves through _exit here and below. A normal return would carry on with the
        // parent's test run in a second process.
        if (::unshare(CLONE_NEWNET) != 0 || !setUpLoopback(multicast)) ::_exit(kSkip);
        std::string failure;
        try {
            // An exception must not leave the child's branch, where it would unwind into the
            // copied test runner; as text it reaches the parent like any other failure.
            failure = body();
        } catch (const std::exception& e) {
            failure = std::string("exception: ") + e.what();
        }
        tandem::Reaper::instance().settle();  // _exit runs no exit handler to join them
        (void)!::write(fds[1], failure.data(), failure.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string failure;
    char buf[512];
    // Reads until end of file, which comes once the child's end is closed; the parent had to close
    // its own write end first or this would wait forever. Reading before waitpid() also keeps a
    // long text from filling the pipe and blocking the child.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) failure.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Ends just this helper with the test marked as skipped. The tests call it as their last step,
    // so nothing runs after a skip.
    if (WIFEXITED(status) && WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "cannot make a network namespace here";
    // A child killed by its alarm or by a crash has not exited normally and sent no text, so
    // without this check it would look like a success.
    ASSERT_TRUE(WIFEXITED(status)) << "the exchange died (signal " << WTERMSIG(status) << ")";
    EXPECT_EQ("", failure);
}

// Holds copies of the strings, so a result stays usable after the C object it came from is freed.
struct Result {
    int action;
    std::string deviceId, productId, txt;
};

// The order of the two members matters, since the listener is created from the client. The
// destructor goes the other way and frees the listener first.
struct Resolver {
    TandemClient* client = tandem_client_new();
    TandemClientListener* listener = tandem_client_listener_new(client);
    ~Resolver() {
        tandem_client_listener_free(listener);
        tandem_client_free(client);
    }
    TandemClientError init(const char* subtype) {
        return tandem_client_mdns_resolver_init_listener(client, listener, subtype);
    }
    // The next result, or its error code.
    std::optional<Result> next(int ms, TandemClientError* error = nullptr) {
        TandemClientFuture* f = tandem_client_future_new(client);
        TandemClientMdnsResult* r = nullptr;
        tandem_client_listener_new_mdns_result(listener, f, &r);
        TandemClientError ec = tandem_client_future_timed_wait(f, ms);
        // Two codes are involved: the wait's own, which tells of a timeout, and the future's,
        // which tells how the request ended. The second is read when the wait itself succeeded.
        if (ec == TANDEM_CLIENT_EC_OK) ec = tandem_client_future_error_code(f);
        tandem_client_future_free(f);
        if (error) *error = ec;
        if (ec != TANDEM_CLIENT_EC_OK || !r) return std::nullopt;
        // The strings must be copied before the free below, because the getters return pointers,
        // not strings of their own.
        Result out{tandem_client_mdns_result_get_action(r), tandem_client_mdns_result_get_device_id(r),
                   tandem_client_mdns_result_get_product_id(r), tandem_client_mdns_result_get_txt_items(r)};
        tandem_client_mdns_result_free(r);
        return out;
    }
};

// Responders on an io_context of their own, as tandem-device runs them.
struct Responders {
    asio::io_context io;
    // Keeps io.run() from returning while no handler is pending. It has to exist before the thread
    // starts, and members are built in the order they are declared.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::shared_ptr<Responder>> all;
    // Declared last, so everything the thread uses is already built when it begins to run.
    std::thread thread{[this] { io.run(); }};
    // The responders are stopped by a posted handler because they are used on the io thread.
    // Releasing the guard then lets run() return once the remaining work is done, and the join
    // comes before any member is destroyed.
    ~Responders() {
        asio::post(io, [this] {
            for (auto& r : all) r->stop();
        });
        work.reset();
        thread.join();
    }
    // Returns "" on success or a text that the body can pass on as its own failure. A true start()
    // does not yet mean the name is announced; probing comes first.
    std::string add(const std::string& device, const std::string& product, std::vector<std::string> subtypes = {},
                    const char* address = "127.0.0.2") {
        ResponderConfig c;
        c.instance = device;
        c.host = device + "-tandem";
        c.port = 5592;
        c.txt = {"productid=" + product, "deviceid=" + device, "device_name=Kitchen"};
        c.subtypes = std::move(subtypes);
        c.addresses = {asio::ip::make_address(address)};
        std::promise<bool> started;
        // Capturing locals by reference works because the caller blocks on the promise until the
        // handler has set it.
        asio::post(io, [&] {
            all.push_back(Responder::create(io, c));
            started.set_value(all.back()->start());
        });
        return started.get_future().get() ? "" : "responder did not start";
    }
    // Waits until the responder calls back that its goodbye is finished. It must not be called
    // from the io thread, which would then wait for itself.
    void goodbye(std::size_t i) {
        std::promise<void> done;
        asio::post(io, [&] { all[i]->goodbye([&] { done.set_value(); }); });
        done.get_future().wait();
    }
};

TEST(MdnsExchange, ResolverSeesAResponderComeAndGo) {
    inNamespace([]() -> std::string {
        Responders responders;
        if (auto e = responders.add("d1", "p1"); !e.empty()) return e;
        Resolver resolver;
        if (resolver.init("") != TANDEM_CLIENT_EC_OK) return "init failed";
        // The wait has to cover probing, which takes about a second, as well as the announcement
        // and the resolver's questions.
        auto add = resolver.next(5000);
        if (!add) return "no add";
        if (add->action != TANDEM_CLIENT_MDNS_RESULT_ACTION_ADD || add->deviceId != "d1" || add->productId != "p1")
            return "wrong add: " + add->deviceId + " " + add->productId;
        if (add->txt != R"({"device_name":"Kitchen","deviceid":"d1","productid":"p1"})") return "text: " + add->txt;
        responders.goodbye(0);
        auto gone = resolver.next(5000);
        // The Remove still names the device although its records have been withdrawn.
        if (!gone || gone->action != TANDEM_CLIENT_MDNS_RESULT_ACTION_REMOVE || gone->deviceId != "d1")
            return "no remove after the goodbye";
        return "";
    });
}

TEST(MdnsExchange, SubtypeBrowsingSeesOnlyTheSubtype) {
    inNamespace([]() -> std::string {
        Responders responders;
        if (auto e = responders.add("d1", "p1", {"kitchen"}); !e.empty()) return e;
        // The same service type without the subtype, on another address; a resolver that browsed
        // the plain type would report it.
        if (auto e = responders.add("d2", "p1", {}, "127.0.0.3"); !e.empty()) return e;
        Resolver resolver;
        if (resolver.init("kitchen") != TANDEM_CLIENT_EC_OK) return "init failed";
        auto add = resolver.next(5000);
        if (!add || add->deviceId != "d1") return "d1 not found by its subtype";
        TandemClientError ec;
        if (auto other = resolver.next(2500, &ec)) return "also found " + other->deviceId;
        // Silence counts only if the wait ran out. Any other code would mean that the listener had
        // ended and could not have reported a second device.
        return ec == TANDEM_CLIENT_EC_FUTURE_NOT_RESOLVED ? "" : "unexpected error";
    });
}

TEST(MdnsExchange, TwoDevicesClaimingOneNameAreBothFound) {
    inNamespace([]() -> std::string {
        Responders responders;
        // Same device id (and so the same instance and host names), other products and addresses.
        if (auto e = responders.add("d1", "p1"); !e.empty()) return e;
        if (auto e = responders.add("d1", "p2", {}, "127.0.0.3"); !e.empty()) return e;
        Resolver resolver;
        if (resolver.init("") != TANDEM_CLIENT_EC_OK) return "init failed";
        std::set<std::string> products;
        // Other actions may come in between and are passed over, so the loop counts distinct
        // products, not results. Each wait is generous because one responder has to notice the
        // conflict and take a new name.
        while (products.size() < 2) {
            auto r = resolver.next(8000);
            if (!r) return "found only " + std::to_string(products.size());
            if (r->action == TANDEM_CLIENT_MDNS_RESULT_ACTION_ADD) products.insert(r->productId);
        }
        std::promise<std::set<std::string>> names;
        // Reads the names on the io thread, where a responder may be changing its own.
        asio::post(responders.io, [&] {
            names.set_value({responders.all[0]->instanceName(), responders.all[1]->instanceName()});
        });
        auto n = names.get_future().get();
        // Compared as a set, since the test does not settle which of the two keeps the plain name.
        if (n != std::set<std::string>{"d1._tandem._tcp.local", "d1 (2)._tandem._tcp.local"})
            return "names: " + *n.begin() + ", " + *n.rbegin();
        return "";
    });
}

// A querier on 127.0.0.5:5353 of its own: it hears only what is sent to it by
// unicast, never the group's traffic.
struct UnicastQuerier {
    asio::io_context io;
    asio::ip::udp::socket socket{io};
    UnicastQuerier() {
        socket.open(asio::ip::udp::v4());
        socket.set_option(asio::socket_base::reuse_address(true));
        // The port matters: RFC 6762 treats a question from any other port as coming from a simple
        // resolver and answers it by unicast. The QM check below would then fail for the wrong
        // reason.
        socket.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.5"), 5353));
        ip_mreqn out{};
        // Outgoing multicast is tied to loopback by index, so the question does not depend on
        // which interface the system would choose.
        out.imr_ifindex = static_cast<int>(::if_nametoindex("lo"));
        ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
    }
    void ask(bool unicastResponse) {
        namespace dns = tandem::mdns::dns;
        dns::Message m;
        dns::Question q;
        q.name = tandem::mdns::serviceType();
        q.type = dns::PTR;
        q.unicastResponse = unicastResponse;
        m.questions.push_back(q);
        auto bytes = dns::build(m);
        socket.send_to(asio::buffer(*bytes), asio::ip::udp::endpoint(asio::ip::make_address("224.0.0.251"), 5353));
    }
    // The answers of the first response within `ms`.
    std::optional<tandem::mdns::dns::Message> reply(int ms) {
        pollfd p{socket.native_handle(), POLLIN, 0};
        // A timeout and a poll error both count as no reply, as does a datagram that parse()
        // refuses below.
        if (::poll(&p, 1, ms) != 1) return std::nullopt;
        std::vector<std::uint8_t> buf(9000);
        const std::size_t n = socket.receive(asio::buffer(buf));
        return tandem::mdns::dns::parse(buf.data(), n);
    }
};

TEST(MdnsExchange, AQuestionAskingForUnicastIsAnsweredToTheAskerEvenRightAfterAMulticast) {
    inNamespace([]() -> std::string {
        Responders responders;
        if (auto e = responders.add("d1", "p1"); !e.empty()) return e;
        UnicastQuerier querier;
        // Until the responder has announced (probing takes about a second).
        std::optional<tandem::mdns::dns::Message> r;
        // Forty tries of 100 ms give the responder about 4 seconds to finish probing; the loop
        // ends at the first reply.
        for (int i = 0; i < 40 && !r; ++i) {
            querier.ask(true);
            r = querier.reply(100);
        }
        if (!r) return "no unicast reply to a QU question";
        bool pointer = false, address = false;
        for (const auto& a : r->answers) pointer = pointer || a.type == tandem::mdns::dns::PTR;
        // The address is expected among the additionals, so that the asker can connect without a
        // second question.
        for (const auto& a : r->additionals) address = address || a.type == tandem::mdns::dns::A;
        if (!pointer || !address) return "the reply lacks the pointer or what is behind it";
        // Asked again at once: the records went out less than a second ago,
        // which holds back a multicast answer but not a unicast one.
        querier.ask(true);
        if (!querier.reply(1000)) return "no unicast reply to a QU question right after another";
        // A plain question is answered on the group, never to the asker alone.
        querier.ask(false);
        if (querier.reply(500)) return "a QM question got a unicast reply";
        return "";
    });
}

TEST(MdnsExchange, StoppingTheListenerOrTheContextEndsTheWait) {
    inNamespace([]() -> std::string {
        // A fresh resolver for each round, because a stop is final: the first pass stops the
        // listener, the second the whole client.
        for (bool wholeContext : {false, true}) {
            Resolver resolver;
            if (resolver.init("") != TANDEM_CLIENT_EC_OK) return "init failed";
            // Written out instead of using next(), because the stop has to arrive while this wait
            // is already under way.
            TandemClientFuture* f = tandem_client_future_new(resolver.client);
            TandemClientMdnsResult* r = nullptr;
            tandem_client_listener_new_mdns_result(resolver.listener, f, &r);
            std::thread stopper([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (wholeContext) tandem_client_stop(resolver.client);
                else tandem_client_listener_stop(resolver.listener);
            });
            // The stop comes after about 100 ms. If it failed to wake the wait, this would end
            // after 3 seconds with a timeout code instead of the expected one.
            const TandemClientError ec = tandem_client_future_timed_wait(f, 3000);
            stopper.join();
            tandem_client_future_free(f);
            if (ec != TANDEM_CLIENT_EC_STOPPED) return "wait ended with " + std::to_string(ec);
            TandemClientError later;
            // A wait begun after the stop must end the same way, not hang or time out.
            resolver.next(1000, &later);
            if (later != TANDEM_CLIENT_EC_STOPPED) return "a later wait ended with " + std::to_string(later);
        }
        return "";
    });
}

TEST(MdnsExchange, NoMulticastInterfaceIsNotAttachedToNetwork) {
    inNamespace(
        []() -> std::string {
            Resolver resolver;
            // Loopback is up but not marked for multicast, and the namespace has no other
            // interface, so both the resolver and the responder have nothing to use.
            if (resolver.init("") != TANDEM_CLIENT_EC_NOT_ATTACHED_TO_NETWORK) return "init did not say so";
            asio::io_context io;
            if (Responder::create(io, ResponderConfig{})->start()) return "a responder started";
            return "";
        },
        /*multicast=*/false);
}

// Refused before anything is opened, so this needs no namespace.
TEST(MdnsResolver, RefusesBadArguments) {
    Resolver resolver;
    // One byte more than a DNS label may hold.
    EXPECT_EQ(TANDEM_CLIENT_EC_INVALID_ARGUMENT, resolver.init(std::string(64, 's').c_str()));
    // A subtype is a single label, so a dot is refused and not taken as a separator.
    EXPECT_EQ(TANDEM_CLIENT_EC_INVALID_ARGUMENT, resolver.init("kitchen.hall"));
    EXPECT_EQ(TANDEM_CLIENT_EC_INVALID_ARGUMENT, resolver.init(nullptr));
    EXPECT_EQ(TANDEM_CLIENT_EC_INVALID_ARGUMENT,
              tandem_client_mdns_resolver_init_listener(nullptr, resolver.listener, ""));
    Resolver other;
    // Both handles are valid, but the listener was created from the first client; the pair has to
    // match.
    EXPECT_EQ(TANDEM_CLIENT_EC_INVALID_ARGUMENT,
              tandem_client_mdns_resolver_init_listener(other.client, resolver.listener, ""));

    TandemClientFuture* f = tandem_client_future_new(resolver.client);
    // The call returns no code to check here, so the error arrives through the future. It has to
    // be resolved at once, or the wait without a time limit below would hang.
    tandem_client_listener_new_mdns_result(nullptr, f, nullptr);
    EXPECT_EQ(TANDEM_CLIENT_EC_INVALID_ARGUMENT, tandem_client_future_wait(f));
    tandem_client_future_free(f);

    // Reading a null result gives fixed fallbacks: -1 as the action and an empty JSON object as
    // the text, so a caller can still parse it.
    EXPECT_EQ(-1, tandem_client_mdns_result_get_action(nullptr));
    EXPECT_STREQ("{}", tandem_client_mdns_result_get_txt_items(nullptr));
    tandem_client_mdns_result_free(nullptr);
}

}  // namespace

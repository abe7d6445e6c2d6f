// The device scanner: its set of devices and how a scan starts, starts over, ends and stops.
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>

#include "discovery/device_scanner.hpp"
#include "fake_fixture.hpp"

using namespace tandem::addon;
using ::testing::ElementsAre;

namespace {

// The action numbers a delivery carries; the fake returns them unchanged from
// tandem_client_mdns_result_get_action.
constexpr int kAdd = 0, kUpdate = 1, kRemove = 2;

// Drives the scanner from both ends: the test calls start, stop and snapshot, while the fake hands
// results to the scanning thread. deliver() keeps the two in step, so a check right after it sees
// the result already applied.
class Scanner : public FakeTest {
protected:
    void TearDown() override {
        // The scanner goes first, so that whatever its destructor asks of the library still meets
        // a fake that is set up.
        scanner.reset();
        FakeTest::TearDown();
    }

    // Delivers one result and waits until the scanning thread has applied it
    // and waits for the next.
    void deliver(int action, const std::string& device, const std::string& product,
                 const std::string& txt = "{}") {
        // Without a waiting thread the result would be queued in the listener. ASSERT_TRUE returns
        // from deliver() only, so after a timeout the test itself goes on to its next line.
        ASSERT_TRUE(fake::waitForMdnsWaiter());
        fake::pushMdnsResult({action, device, product, txt});
        ASSERT_TRUE(fake::waitForMdnsWaiter());
    }
    // Joins both ids and the name in one string and keeps the order of the snapshot, so one
    // ElementsAre checks identity, name and sorting together.
    std::vector<std::string> devices() const {
        std::vector<std::string> out;
        for (const ScanResult& r : scanner->snapshot())
            out.push_back(r.deviceId + "/" + r.productId + "=" + r.deviceName);
        return out;
    }

    std::unique_ptr<DeviceScanner> scanner = std::make_unique<DeviceScanner>();
};

TEST_F(Scanner, BeforeAnyStartThereIsNothingAndStopDoesNothing) {
    EXPECT_TRUE(scanner->snapshot().empty());
    scanner->stop();
    EXPECT_TRUE(fake::calls().empty());
}

TEST_F(Scanner, StartBrowsesAllDevicesWithAnEmptySubtype) {
    scanner->start();
    auto init = fake::callsTo("tandem_client_mdns_resolver_init_listener");
    ASSERT_EQ(init.size(), 1u);
    // The fake records the subtype in quotation marks and a null pointer as the bare word null, so
    // this tells an empty string from no string.
    EXPECT_EQ(init[0].args[2], "\"\"");
}

TEST_F(Scanner, OrdersByDeviceIdThenProductIdByteWise) {
    scanner->start();
    deliver(kAdd, "b", "p");
    deliver(kAdd, "a", "p");
    deliver(kAdd, "ab", "p");  // a proper prefix sorts first
    deliver(kAdd, "A", "p");   // upper case before lower case
    deliver(kAdd, "\xc3\xa9", "p");  // a byte above 0x7f after every ASCII one
    deliver(kAdd, "a", "q");
    deliver(kAdd, "a", "P");
    // With signed characters 0xc3 would be negative and come first, so its place at the end needs
    // an unsigned comparison. For equal device ids the product id decides: P (0x50) before p
    // (0x70) before q.
    EXPECT_THAT(devices(), ElementsAre("A/p=default device name", "a/P=default device name",
                                       "a/p=default device name", "a/q=default device name",
                                       "ab/p=default device name", "b/p=default device name",
                                       "\xc3\xa9/p=default device name"));
}

TEST_F(Scanner, IdentityIgnoresTheNameAndTheFirstNameStays) {
    scanner->start();
    deliver(kAdd, "d", "p", R"({"device_name":"Kitchen"})");
    deliver(kAdd, "d", "p", R"({"device_name":"Hall"})");
    deliver(kUpdate, "d", "p", R"({"device_name":"Garage"})");
    EXPECT_THAT(devices(), ElementsAre("d/p=Kitchen"));
    // The differing name does not prevent the removal, and the old name goes with the entry: added
    // again, the device is listed as Garage, not as Kitchen.
    deliver(kRemove, "d", "p", R"({"device_name":"other"})");
    EXPECT_TRUE(devices().empty());
    deliver(kRemove, "absent", "p");
    deliver(kAdd, "d", "p", R"({"device_name":"Garage"})");
    EXPECT_THAT(devices(), ElementsAre("d/p=Garage"));
}

TEST_F(Scanner, NamesComeFromTheTextItems) {
    scanner->start();
    deliver(kAdd, "1", "p", R"({})");
    deliver(kAdd, "2", "p", R"({"device_name":""})");
    deliver(kAdd, "3", "p", R"({"device_name":"K\u00fcche \"1\""})");
    deliver(kAdd, "4", "p", R"({"productid":"p","device_name":"x","other":true})");
    // The literal is split after \xbc because a hex escape takes in every hex digit that follows,
    // and the c of che is one. An empty name stays empty; only a missing one gets the default.
    EXPECT_THAT(devices(), ElementsAre("1/p=default device name", "2/p=", "3/p=K\xc3\xbc" "che \"1\"",
                                       "4/p=x"));
}

TEST_F(Scanner, TextItemsItCannotReadKeepOnlyThatDeviceOut) {
    const char* bad[] = {R"({"device_name":5})", R"({"device_name":true})", R"(["device_name"])", "not json",
                         R"({"a":1} x)", R"("Kitchen")", ""};
    scanner->start();
    deliver(kAdd, "kept", "p", R"({"device_name":"Kept"})");
    for (const char* txt : bad) {
        deliver(kAdd, "bad", "p", txt);
        // Not listed, and not taken as a new name for a device already known.
        deliver(kAdd, "kept", "p", txt);
        EXPECT_THAT(devices(), ElementsAre("kept/p=Kept")) << txt;
    }
    // The scan goes on: later results still change the set.
    deliver(kAdd, "late", "p", R"({"device_name":"Late"})");
    deliver(kRemove, "kept", "p");
    EXPECT_THAT(devices(), ElementsAre("late/p=Late"));
    // Still the first listener: the unreadable texts neither ended the scan nor made it start
    // over.
    EXPECT_EQ(fake::count("tandem_client_listener_new"), 1u);
}

TEST_F(Scanner, StartOnARunningScanStartsItOverSoKnownDevicesComeBack) {
    scanner->start();
    deliver(kAdd, "d", "p");
    scanner->start();
    EXPECT_TRUE(devices().empty());
    // A new browse on a new context: the library reports every device again.
    EXPECT_EQ(fake::count("tandem_client_new"), 2u);
    EXPECT_EQ(fake::count("tandem_client_listener_new"), 2u);
    EXPECT_EQ(fake::count("tandem_client_mdns_resolver_init_listener"), 2u);
    // The expected order shows that the old scan is torn down completely, listener before context,
    // before the second context is created.
    EXPECT_THAT(only({"tandem_client_listener_stop", "tandem_client_listener_free", "tandem_client_free",
                      "tandem_client_new"}),
                ElementsAre("tandem_client_new", "tandem_client_listener_stop", "tandem_client_listener_free",
                            "tandem_client_free", "tandem_client_new"));
    deliver(kAdd, "d", "p");
    EXPECT_THAT(devices(), ElementsAre("d/p=default device name"));
    scanner->stop();
    EXPECT_EQ(fake::count("tandem_client_listener_stop"), 2u);
}

TEST_F(Scanner, StopKeepsTheResultsAndTheNextStartMakesANewContext) {
    scanner->start();
    deliver(kAdd, "d", "p");
    scanner->stop();
    EXPECT_THAT(devices(), ElementsAre("d/p=default device name"));
    EXPECT_EQ(fake::count("tandem_client_free"), 0u) << "the context stays until the next start";
    scanner->start();
    EXPECT_TRUE(devices().empty());
    EXPECT_EQ(fake::count("tandem_client_new"), 2u);
    EXPECT_THAT(only({"tandem_client_listener_free", "tandem_client_free"}),
                ElementsAre("tandem_client_listener_free", "tandem_client_free"));
}

TEST_F(Scanner, ContextThatCannotBeCreatedLeavesTheScannerIdleAndEmpty) {
    scanner->start();
    deliver(kAdd, "d", "p");
    scanner->stop();
    fake::failNextCreation("tandem_client_new");
    EXPECT_THROW(scanner->start(), std::runtime_error);
    // The set from the first scan is cleared although the new start fails, and the count of one
    // below shows that the start gave up before making a listener.
    EXPECT_TRUE(devices().empty());
    scanner->stop();
    EXPECT_EQ(fake::count("tandem_client_listener_new"), 1u);
}

TEST_F(Scanner, ListenerThatCannotBeMadeLeavesTheScannerIdle) {
    fake::failNextCreation("tandem_client_listener_new");
    try {
        scanner->start();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not allocate tandem client listener");
    }
    EXPECT_EQ(fake::count("tandem_client_listener_new_mdns_result"), 0u);
    scanner->stop();
    scanner->start();  // a later start tries again
    deliver(kAdd, "d", "p");
    EXPECT_THAT(devices(), ElementsAre("d/p=default device name"));
}

TEST_F(Scanner, StopWhileAResultIsBeingAppliedReturnsAfterApplyingIt) {
    scanner->start();
    // When stop stops the listener (holding the scanner's lock), a result has
    // just been taken by the scanning thread, which then needs that lock.
    fake::onCall("tandem_client_listener_stop", [] {
        fake::pushMdnsResult({kAdd, "racing", "p", "{}"});
        // Returning only after this call makes sure that the scanning thread already has the
        // result in hand when stop() continues.
        fake::waitForCall("tandem_client_mdns_result_get_txt_items", 1);
    });
    auto stopped = std::async(std::launch::async, [&] { scanner->stop(); });
    if (stopped.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::cerr << "stop() did not return: deadlock\n";
        // A future from std::async waits in its destructor for the task to finish, so returning
        // from a failed test would hang on the deadlocked stop(); ending the process avoids that.
        std::abort();
    }
    EXPECT_THAT(devices(), ElementsAre("racing/p=default device name"));
}

}  // namespace

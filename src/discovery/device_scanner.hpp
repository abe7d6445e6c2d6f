// The device-discovery engine: one context, one mDNS listener and one
// scanning thread that applies each mDNS result to the set of known devices.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "client/client_context.hpp"
#include "discovery/mdns_listener.hpp"
#include "discovery/scan_result.hpp"

namespace tandem::addon {

// The name of a device whose text items have no "device_name".
inline constexpr const char* kDefaultDeviceName = "default device name";

class DeviceScanner {
public:
    // The one scanner of the process, made at first use, destroyed at exit.
    static DeviceScanner& instance();

    DeviceScanner() = default;
    virtual ~DeviceScanner();
    DeviceScanner(const DeviceScanner&) = delete;
    DeviceScanner& operator=(const DeviceScanner&) = delete;

    // Empties the results and starts a scan; a running one starts over.
    // Throws the errors of context, listener and thread creation.
    void start();
    // Ends the scan, if any; the results stay.
    void stop();
    std::vector<ScanResult> snapshot() const;

private:
    // Stops the listener and joins the thread, without lock_ while it waits.
    void endScan(std::unique_lock<std::mutex>& guard);
    void scanLoop();
    void apply(MdnsResult& result);

    std::set<ScanResult, ScanResultOrder> results_;
    std::shared_ptr<client::ClientContext> context_;
    std::shared_ptr<MdnsListener> listener_;
    mutable std::mutex lock_;
    std::thread thread_;
    // Keeps a start or stop from another JavaScript thread from running
    // while stop waits for the scanning thread without lock_.
    std::mutex controlLock_;
};

}  // namespace tandem::addon

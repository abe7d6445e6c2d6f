#include "discovery/device_scanner.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace tandem::addon {

namespace {

// The name in a device's text items; none when they are not a JSON object or
// their device_name is not a string. Any host on the LAN can announce such
// items, so they only keep that one device out of the results.
std::optional<std::string> deviceName(const std::string& txtItems) {
    nlohmann::json txt = nlohmann::json::parse(txtItems, nullptr, false);
    if (!txt.is_object()) return std::nullopt;
    auto it = txt.find("device_name");
    if (it == txt.end()) return std::string(kDefaultDeviceName);
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

DeviceScanner& DeviceScanner::instance() {
    static DeviceScanner scanner;
    return scanner;
}

DeviceScanner::~DeviceScanner() {
    stop();
    listener_.reset();
    context_.reset();
    results_.clear();
}

void DeviceScanner::start() {
    std::lock_guard<std::mutex> control(controlLock_);
    std::unique_lock<std::mutex> guard(lock_);
    // A running scan starts over: its listener reports changes only, so the
    // devices it already knows would never come back into emptied results.
    // A new browse asks the LAN again, and they are back within one query round.
    if (listener_) endScan(guard);
    results_.clear();
    context_.reset();  // first: its sockets are closed before the new scan opens its own
    context_ = client::ClientContext::create();
    auto listener = std::make_shared<MdnsListener>(context_->client());
    // Without a listener there is nothing to wait on, nor anything that a
    // stop could stop: stay idle and say so.
    if (!listener->handle()) throw std::runtime_error("Could not allocate tandem client listener");
    // The browse's result is not looked at: a listener that cannot browse
    // resolves its first future with an error, and the scan then ends.
    tandem_client_mdns_resolver_init_listener(context_->client(), listener->handle(), "");
    listener_ = std::move(listener);
    thread_ = std::thread([this] { scanLoop(); });
}

void DeviceScanner::stop() {
    std::lock_guard<std::mutex> control(controlLock_);
    std::unique_lock<std::mutex> guard(lock_);
    if (listener_) endScan(guard);
}

void DeviceScanner::endScan(std::unique_lock<std::mutex>& guard) {
    listener_->stop();
    if (thread_.joinable()) {
        // Without lock_: the scanning thread may be waiting for it to apply a
        // result that it received before the stop.
        std::thread thread = std::move(thread_);
        guard.unlock();
        thread.join();
        guard.lock();
    }
    listener_.reset();
}

std::vector<ScanResult> DeviceScanner::snapshot() const {
    std::lock_guard<std::mutex> guard(lock_);
    return std::vector<ScanResult>(results_.begin(), results_.end());
}

void DeviceScanner::scanLoop() {
    try {
        for (;;) {
            // listener_ is set before this thread starts and cleared only after it ended.
            std::shared_ptr<MdnsResultFuture> future = listener_->newResultFuture();
            std::shared_ptr<MdnsResult> result = future->waitResult();
            apply(*result);
            result.reset();
            future.reset();
        }
    } catch (...) {
        // A stopped listener or a library error: the scan ends here,
        // silently, results as they are.
    }
}

void DeviceScanner::apply(MdnsResult& result) {
    switch (result.action()) {
        case MdnsAction::Add: {
            std::optional<std::string> name = deviceName(result.txtItems());
            if (!name) return;
            std::lock_guard<std::mutex> guard(lock_);
            results_.insert(ScanResult{result.productId(), result.deviceId(), std::move(*name)});
            return;
        }
        case MdnsAction::Remove: {
            std::lock_guard<std::mutex> guard(lock_);
            results_.erase(ScanResult{result.productId(), result.deviceId(), std::string()});
            return;
        }
        case MdnsAction::Update:
        case MdnsAction::Other:
            return;
    }
}

}  // namespace tandem::addon

#include "discovery/device_scanner.hpp"

#include <exception>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace tandem::addon {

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
    std::lock_guard<std::mutex> guard(lock_);
    results_.clear();
    if (listener_) return;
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
    if (!listener_) return;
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
        // A stopped listener, a library error or text items that are not
        // what we expect: the scan ends here, silently, results as they are.
    }
}

void DeviceScanner::apply(MdnsResult& result) {
    switch (result.action()) {
        case MdnsAction::Add: {
            nlohmann::json txt = nlohmann::json::parse(result.txtItems());
            std::lock_guard<std::mutex> guard(lock_);
            // Throws unless txt is an object whose device_name, if any, is a string.
            std::string name = txt.value("device_name", std::string(kDefaultDeviceName));
            results_.insert(ScanResult{result.productId(), result.deviceId(), std::move(name)});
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

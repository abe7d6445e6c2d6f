// The attached devices, by product id and device id, shared by every I/O
// thread. Holds the attachments only; what to do with one (close it, ask it
// for a data connection) is for the caller, outside the table's lock, since
// an attachment's own thread may be calling back into the table meanwhile.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "daemon_support/relay_config.hpp"

namespace tandem::relay_server {

class Attachment;

class AttachmentTable {
public:
    struct Added {
        bool accepted = false;                 // false: the table was full
        std::shared_ptr<Attachment> replaced;  // the device's previous attachment, to close
    };
    // Makes `attachment` the device's attachment. A device attaching again
    // replaces its old attachment and does not count twice against `limit`.
    Added add(const relay::DeviceKey& key, std::shared_ptr<Attachment> attachment, std::size_t limit);
    std::shared_ptr<Attachment> find(const relay::DeviceKey& key) const;
    // Removes the device's entry only while it is still `attachment` (a
    // replaced one leaves its successor alone); true when it removed it.
    bool remove(const relay::DeviceKey& key, const Attachment* attachment);
    // Those for which `pick` says true; they stay in the table.
    std::vector<std::shared_ptr<Attachment>> select(
        const std::function<bool(const relay::DeviceKey&, const Attachment&)>& pick) const;
    // Empties the table and returns what it held.
    std::vector<std::shared_ptr<Attachment>> removeAll();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<relay::DeviceKey, std::shared_ptr<Attachment>> attachments_;
};

}  // namespace tandem::relay_server

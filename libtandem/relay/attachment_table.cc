#include "attachment_table.hpp"

namespace tandem::relay_server {

AttachmentTable::Added AttachmentTable::add(const relay::DeviceKey& key, std::shared_ptr<Attachment> attachment,
                                            std::size_t limit) {
    std::lock_guard lock(mutex_);
    auto it = attachments_.find(key);
    if (it == attachments_.end()) {
        if (attachments_.size() >= limit) return {};
        attachments_.emplace(key, std::move(attachment));
        return {true, nullptr};
    }
    Added added{true, std::move(it->second)};
    it->second = std::move(attachment);
    return added;
}

std::shared_ptr<Attachment> AttachmentTable::find(const relay::DeviceKey& key) const {
    std::lock_guard lock(mutex_);
    auto it = attachments_.find(key);
    return it == attachments_.end() ? nullptr : it->second;
}

bool AttachmentTable::remove(const relay::DeviceKey& key, const Attachment* attachment) {
    std::lock_guard lock(mutex_);
    auto it = attachments_.find(key);
    if (it == attachments_.end() || it->second.get() != attachment) return false;
    attachments_.erase(it);
    return true;
}

std::vector<std::shared_ptr<Attachment>> AttachmentTable::select(
    const std::function<bool(const relay::DeviceKey&, const Attachment&)>& pick) const {
    std::vector<std::shared_ptr<Attachment>> out;
    std::lock_guard lock(mutex_);
    for (const auto& [key, a] : attachments_)
        if (pick(key, *a)) out.push_back(a);
    return out;
}

std::vector<std::shared_ptr<Attachment>> AttachmentTable::removeAll() {
    std::vector<std::shared_ptr<Attachment>> out;
    std::lock_guard lock(mutex_);
    for (auto& [key, a] : attachments_) out.push_back(std::move(a));
    attachments_.clear();
    return out;
}

std::size_t AttachmentTable::size() const {
    std::lock_guard lock(mutex_);
    return attachments_.size();
}

}  // namespace tandem::relay_server

// The shared owner of one mDNS result handle.
#pragma once

#include <string>

#include "tandem_client.h"

namespace tandem::addon {

enum class MdnsAction { Add, Update, Remove, Other };

class MdnsResult {
public:
    explicit MdnsResult(TandemClientMdnsResult* handle) : handle_(handle) {}
    ~MdnsResult();
    MdnsResult(const MdnsResult&) = delete;
    MdnsResult& operator=(const MdnsResult&) = delete;

    MdnsAction action() const;
    std::string deviceId() const;
    std::string productId() const;
    // A JSON object text.
    std::string txtItems() const;

private:
    TandemClientMdnsResult* handle_;
};

}  // namespace tandem::addon

// DNS-SD text items (RFC 6763 6) as one JSON object text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandem::mdns {

// `key=value` gives a string, `key` alone true, `key=` "". Keys are folded to
// lower case; the first occurrence of a key wins; items without a key are
// dropped. Invalid UTF-8 becomes U+FFFD, so the text is always valid JSON.
std::string txtItemsToJson(const std::vector<std::string>& items);

// The value of the first item named `key` (lower case; items match in any
// case), as the JSON would
// hold it, when that item has a value; nothing for a flag or no such item.
std::optional<std::string> txtValue(const std::vector<std::string>& items, std::string_view key);

// `text` with every maximal invalid UTF-8 sequence replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view text);

}  // namespace tandem::mdns

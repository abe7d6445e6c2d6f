// DNS-SD text items to JSON. The input is split into items at each NUL byte.
// Whatever the bytes, the text must be a valid JSON object (nlohmann refuses
// invalid UTF-8) whose keys are lower case, and the UTF-8 repair must leave
// valid text alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "mdns/txt_json.hpp"

using namespace tandem::mdns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string all(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> items;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= all.size(); ++i) {
        if (i == all.size() || all[i] == '\0') {
            items.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    }
    const std::string text = txtItemsToJson(items);
    auto doc = nlohmann::json::parse(text, nullptr, false);
    FUZZ_CHECK(!doc.is_discarded());
    FUZZ_CHECK(doc.is_object());
    FUZZ_CHECK(doc.size() <= items.size());
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        for (char c : it.key()) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
        FUZZ_CHECK(it.value().is_string() || it.value() == true);
        if (it.value().is_string()) {
            auto v = txtValue(items, it.key());
            FUZZ_CHECK(v.has_value() && *v == it.value().get<std::string>());
        }
    }
    const std::string clean = sanitizeUtf8(all);
    FUZZ_CHECK(sanitizeUtf8(clean) == clean);
    return 0;
}

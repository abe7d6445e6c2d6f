// DNS-SD text items as the JSON text that callers parse.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "mdns/txt_json.hpp"

namespace {

using tandem::mdns::sanitizeUtf8;
using tandem::mdns::txtItemsToJson;

struct Case {
    const char* what;
    std::vector<std::string> items;
    const char* json;
};

TEST(MdnsTxt, ItemsBecomeOneJsonObject) {
    const std::vector<Case> cases = {
        {"nothing", {}, "{}"},
        {"key and value", {"device_name=Kitchen"}, R"({"device_name":"Kitchen"})"},
        {"key alone is true", {"device_name"}, R"({"device_name":true})"},
        {"empty value is an empty string", {"device_name="}, R"({"device_name":""})"},
        {"value keeps its equals signs", {"k=a=b="}, R"({"k":"a=b="})"},
        {"keys fold to lower case, values keep theirs", {"ProductID=AbC"}, R"({"productid":"AbC"})"},
        {"first occurrence wins", {"k=1", "K=2", "k"}, R"({"k":"1"})"},
        {"first wins also when it is a flag", {"k", "k=2"}, R"({"k":true})"},
        {"items without a key are dropped", {"", "=v", "a=1"}, R"({"a":"1"})"},
        {"quotes and controls are escaped", {"q=\"x\"\\\n"}, R"({"q":"\"x\"\\\n"})"},
        {"NUL bytes survive", {std::string("n=a\0b", 5)}, R"({"n":"a\u0000b"})"},
        {"UTF-8 passes through", {"name=Küche 台所"}, R"({"name":"Küche 台所"})"},
        {"invalid bytes become U+FFFD", {"v=a\xff" "b"}, "{\"v\":\"a\xEF\xBF\xBD" "b\"}"},
        {"invalid key bytes too", {"\xc3=1"}, "{\"\xEF\xBF\xBD\":\"1\"}"},
        {"two bad keys that read the same: the first wins", {"\xfe=1", "\xff=2"}, "{\"\xEF\xBF\xBD\":\"1\"}"},
    };
    for (const auto& c : cases) {
        const std::string text = txtItemsToJson(c.items);
        EXPECT_EQ(c.json, text) << c.what;
        EXPECT_TRUE(nlohmann::json::accept(text)) << c.what;
    }
}

TEST(MdnsTxt, SanitizeReplacesEachBadSequenceOnce) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},              // a whole euro sign
        {"\xE2\x82", "\xEF\xBF\xBD"},                   // cut short
        {"a\xE2\x82z", "a\xEF\xBF\xBDz"},
        {"\xC0\xAF", "\xEF\xBF\xBD"},                   // overlong '/'
        {"\xED\xA0\x80", "\xEF\xBF\xBD"},               // a surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD"},           // past U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},       // an emoji
        {"\x80x", "\xEF\xBF\xBDx"},                     // a stray continuation byte
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(out, sanitizeUtf8(in));
}

// Whatever bytes a device sends, the text parses as a JSON object.
TEST(MdnsTxt, ArbitraryBytesAlwaysGiveValidJson) {
    std::vector<std::string> items;
    for (int i = 0; i < 256; ++i) {
        std::string item;
        for (int k = 0; k < 7; ++k) item += static_cast<char>((i * 37 + k * 101) & 0xFF);
        items.push_back(item);
    }
    const auto parsed = nlohmann::json::parse(txtItemsToJson(items));
    EXPECT_TRUE(parsed.is_object());
    EXPECT_FALSE(parsed.empty());
}

}  // namespace

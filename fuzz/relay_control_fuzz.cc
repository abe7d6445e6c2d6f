// The relay's control frames: the 2-byte length header, the JSON body and the
// HOST:PORT texts of its addresses. Parsing is total (no exception); a message
// that parses encodes to a body that parses to the same message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "relay_protocol/control_message.hpp"
#include "relay_protocol/host_port.hpp"

using namespace tandem::relay;

namespace {
bool same(const Message& a, const Message& b) {
    return a.type == b.type && a.nonce == b.nonce && a.productId == b.productId &&
           a.deviceId == b.deviceId && a.proof == b.proof && a.splice == b.splice && a.relay == b.relay &&
           (a.type != MessageType::Refused || a.reason == b.reason);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= kFrameHeaderSize) {
        const std::size_t n = frameBodyLength(data);
        FUZZ_CHECK(n <= kMaxFrame);
    }
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    Parsed p = parseMessage(body);
    if (!p.message) {
        FUZZ_CHECK(!p.error.empty());
    } else {
        const std::string again = encodeMessage(*p.message);
        FUZZ_CHECK(!again.empty());
        Parsed q = parseMessage(again);
        FUZZ_CHECK(q.message.has_value());
        FUZZ_CHECK(same(*p.message, *q.message));
        const std::string frame = encodeFrame(*p.message);
        if (!frame.empty()) {
            FUZZ_CHECK(frameBodyLength(reinterpret_cast<const unsigned char*>(frame.data())) ==
                       frame.size() - kFrameHeaderSize);
        }
    }
    for (bool zero : {false, true}) {
        auto hp = parseHostPort(body, zero);
        if (hp) {
            FUZZ_CHECK(!hp->host.empty());
            FUZZ_CHECK(zero || hp->port != 0);
        }
    }
    return 0;
}

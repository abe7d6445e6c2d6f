// The punch frames' payloads. The first byte picks the frame; what decodes
// must encode again to the same payload, and every candidate must be one a
// peer could have meant (a port, at most the bound in number).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_check.hpp"
#include "wire/punch.hpp"

using namespace tandem::wire;

namespace {
void samePayload(const Bytes& frame, const std::uint8_t* payload, std::size_t size) {
    FUZZ_CHECK(frame.size() == kHeaderSize + size);
    FUZZ_CHECK(std::memcmp(frame.data() + kHeaderSize, payload, size) == 0);
}

void sane(const std::vector<asio::ip::tcp::endpoint>& list) {
    FUZZ_CHECK(list.size() <= kMaxPunchCandidates);
    for (const auto& e : list) FUZZ_CHECK(e.port() != 0);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t* payload = data + 1;
    const std::size_t n = size - 1;
    Bytes out;
    switch (data[0] % 3) {
        case 0: {
            auto offer = decodePunchOffer(payload, n);
            if (!offer) return 0;
            sane(offer->candidates);
            FUZZ_CHECK(encodePunchOffer(out, *offer));
            samePayload(out, payload, n);
            break;
        }
        case 1: {
            auto answer = decodePunchAnswer(payload, n);
            if (!answer) return 0;
            sane(answer->candidates);
            FUZZ_CHECK(encodePunchAnswer(out, *answer));
            samePayload(out, payload, n);
            break;
        }
        default: {
            auto go = decodePunchGo(payload, n);
            if (!go) return 0;
            encodePunchGo(out, *go);
            samePayload(out, payload, n);
        }
    }
    return 0;
}

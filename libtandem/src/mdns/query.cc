#include "mdns/query.hpp"

namespace tandem::mdns {

std::vector<std::vector<std::uint8_t>> buildQueries(const std::vector<dns::Question>& questions,
                                                    const std::vector<dns::Record>& knownAnswers) {
    std::vector<std::vector<std::uint8_t>> packets;
    dns::Message m;
    std::size_t qi = 0, ai = 0;
    // Fills one packet at a time: add an item, and take it back out when the
    // packet grows too large (unless it is the packet's only item).
    while (qi < questions.size() || ai < knownAnswers.size()) {
        m = dns::Message{};
        std::vector<std::uint8_t> last;
        for (;;) {
            bool added = false;
            if (qi < questions.size()) {
                m.questions.push_back(questions[qi]);
                added = true;
            } else if (ai < knownAnswers.size()) {
                m.answers.push_back(knownAnswers[ai]);
                added = true;
            }
            if (!added) break;
            auto bytes = dns::build(m);
            const bool only = m.questions.size() + m.answers.size() == 1;
            if (!bytes || (bytes->size() > kMaxQueryPacket && !only)) {
                if (qi < questions.size()) m.questions.pop_back();
                else m.answers.pop_back();
                if (!bytes && only) {  // cannot be written at all: skip it
                    if (qi < questions.size()) ++qi;
                    else ++ai;
                    continue;
                }
                break;
            }
            last = std::move(*bytes);
            if (qi < questions.size()) ++qi;
            else ++ai;
        }
        if (last.empty()) break;
        packets.push_back(std::move(last));
    }
    // Every packet but the last says that more known answers follow.
    for (std::size_t i = 0; i + 1 < packets.size(); ++i) packets[i][2] |= dns::kFlagTruncated >> 8;
    return packets;
}

}  // namespace tandem::mdns

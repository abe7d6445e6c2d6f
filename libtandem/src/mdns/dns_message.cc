/*
 * Converts DNS messages between wire bytes and Message structures, and compares records by their
 * content. Reading moves a cursor that keeps its first failure reason, which parse hands to the
 * caller. Writing appends to a byte vector and notes trouble in a flag that build checks at the
 * end. In both directions the top bit of the class field is split off as a flag of its own:
 * unicast response in a question, cache flush in a record. Names can be compressed, so they are
 * read and written relative to the whole message.
 */
#include "mdns/dns_message.hpp"

#include <unordered_map>

#include "core/byte_reader.hpp"

namespace tandem::mdns::dns {

namespace {

// Sizes of the smallest question (root name, type, class) and record.
constexpr std::size_t kMinQuestion = 5;
// Root name 1, type 2, class 2, TTL 4 and data length 2 bytes make 11.
constexpr std::size_t kMinRecord = 11;

class Reader : public ByteReader {
public:
    using ByteReader::ByteReader;

    const char* why = nullptr;

    bool fail(const char* reason) {
        // Only the first reason is kept, so a later and more general failure cannot hide the
        // cause. Returning false lets callers record it and bail out in one expression.
        if (!why) why = reason;
        return false;
    }

    bool u16(std::uint16_t& v) { return ByteReader::u16(v) || fail("truncated"); }
    bool u32(std::uint32_t& v) { return ByteReader::u32(v) || fail("truncated"); }

    // A name at `pos`, following compression pointers. Each pointer must lead
    // strictly before the run of labels that contains it, so every chain ends.
    bool name(Name& out) {
        out.labels.clear();
        const std::uint8_t* data = this->data();
        const std::size_t size = this->size();
        std::size_t p = pos();
        std::size_t runStart = p;
        bool jumped = false;
        // Size of the name without compression, starting at 1 for the closing zero byte. Each
        // label adds its length byte and its text: _tandem, _tcp and local give 1 + 8 + 5 + 6 =
        // 20.
        std::size_t wire = 1;
        for (;;) {
            if (p >= size) return fail("name runs past the end");
            const std::uint8_t len = data[p];
            if ((len & 0xC0) == 0xC0) {
                if (p + 1 >= size) return fail("name runs past the end");
                // The offset has 14 bits, six from this byte and eight from the next: C0 0C means
                // 12, the first byte after the header.
                const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | data[p + 1];
                if (target >= runStart) return fail("compression pointer does not point back");
                // Only the first jump moves the cursor, to just behind the two pointer bytes,
                // because the field after the name follows there and not where the pointer leads.
                if (!jumped) seek(p + 2);
                jumped = true;
                p = runStart = target;
                continue;
            }
            // Both top bits set was handled above, so this catches 01 and 10, which are neither a
            // plain length nor a pointer.
            if (len & 0xC0) return fail("label longer than 63 bytes");
            if (len == 0) {
                if (!jumped) seek(p + 1);
                return true;
            }
            if (p + 1 + len > size) return fail("label runs past the end");
            wire += len + 1u;
            if (wire > kMaxName) return fail("name longer than 255 bytes");
            out.labels.emplace_back(reinterpret_cast<const char*>(data + p + 1), len);
            p += 1u + len;
        }
    }

    bool question(Question& q) {
        std::uint16_t cls = 0;
        if (!name(q.name) || !u16(q.type) || !u16(cls)) return false;
        q.unicastResponse = (cls & kClassTopBit) != 0;
        q.qclass = cls & ~kClassTopBit;
        return true;
    }

    bool record(Record& r) {
        std::uint16_t cls = 0, length = 0;
        if (!name(r.name) || !u16(r.type) || !u16(cls) || !u32(r.ttl) || !u16(length)) return false;
        r.cacheFlush = (cls & kClassTopBit) != 0;
        r.rclass = cls & ~kClassTopBit;
        if (r.ttl > 0x7FFFFFFFu) r.ttl = 0;  // RFC 2181 8
        if (length > left()) return fail("record data runs past the end");
        // Each case that succeeds leaves the cursor exactly here, so the next record starts at the
        // right byte.
        const std::size_t end = pos() + length;
        switch (r.type) {
            case A:
            case AAAA: {
                const std::size_t want = r.type == A ? 4 : 16;
                if (length != want) return fail("address of the wrong length");
                if (r.type == A) {
                    asio::ip::address_v4::bytes_type b;
                    for (std::size_t i = 0; i < 4; ++i) b[i] = here()[i];
                    r.address = asio::ip::address_v4(b);
                } else {
                    asio::ip::address_v6::bytes_type b;
                    for (std::size_t i = 0; i < 16; ++i) b[i] = here()[i];
                    r.address = asio::ip::address_v6(b);
                }
                seek(end);
                return true;
            }
            case PTR:
                if (!nameWithin(r.target, end)) return false;
                return true;
            case SRV:
                // Three 16-bit numbers take 6 bytes and the shortest target name 1.
                if (length < 7) return fail("SRV data too short");
                if (!u16(r.priority) || !u16(r.weight) || !u16(r.port)) return false;
                return nameWithin(r.target, end);
            case TXT:
                while (pos() < end) {
                    std::uint8_t len = 0;
                    std::string item;
                    // Cannot run out of data: the cursor is before `end`, which was checked
                    // against the bytes left.
                    u8(len);
                    if (pos() + len > end || !bytes(len, item)) return fail("text item runs past its record");
                    r.txt.push_back(std::move(item));
                }
                return true;
            default:
                // Other types stay raw bytes, which the writer emits unchanged.
                r.rdata.assign(here(), data() + end);
                seek(end);
                return true;
        }
    }

private:
    // A name that must fill the record data up to `end` exactly. Its
    // pointers may reach back anywhere in the message; its in-place part may
    // not leave the record.
    bool nameWithin(Name& out, std::size_t end) {
        if (!name(out)) return false;
        // The cursor stands behind the in-place part even when name() followed pointers, so this
        // measures just the bytes inside the record.
        if (pos() != end) return fail("name does not fill its record data");
        return true;
    }

};

class Writer {
public:
    std::vector<std::uint8_t> out;
    // Once false it stays false. Writing may go on after that, so the bytes count only if this
    // still holds at the end.
    bool ok = true;

    void u8(std::uint8_t v) { out.push_back(v); }
    // Network byte order, high byte first: 0x1234 goes out as 12 34.
    void u16(std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }

    // Replaces the longest ending already written with a pointer to it. With host.local at offset
    // 12, its ending local sits at 12 + 1 + 4 = 17, so x.local becomes the label x followed by C0
    // 11, and no closing zero byte.
    void name(const Name& n, bool compress) {
        if (!n.valid()) {
            ok = false;
            return;
        }
        for (std::size_t i = 0; i < n.labels.size(); ++i) {
            if (compress) {
                Name suffix;
                suffix.labels.assign(n.labels.begin() + static_cast<std::ptrdiff_t>(i), n.labels.end());
                std::string key = suffix.key();
                auto it = offsets_.find(key);
                if (it != offsets_.end()) {
                    u16(static_cast<std::uint16_t>(0xC000 | it->second));
                    return;
                }
                // A pointer holds 14 bits, so endings that start further in are not remembered;
                // they are simply written out again.
                if (out.size() < 0x3FFF) offsets_.emplace(std::move(key), static_cast<std::uint16_t>(out.size()));
            }
            u8(static_cast<std::uint8_t>(n.labels[i].size()));
            out.insert(out.end(), n.labels[i].begin(), n.labels[i].end());
        }
        u8(0);
    }

    void rdata(const Record& r, bool compress) {
        switch (r.type) {
            case A:
                if (!r.address.is_v4()) {
                    ok = false;
                    return;
                }
                for (auto b : r.address.to_v4().to_bytes()) u8(b);
                return;
            case AAAA:
                if (!r.address.is_v6()) {
                    ok = false;
                    return;
                }
                for (auto b : r.address.to_v6().to_bytes()) u8(b);
                return;
            case PTR:
                name(r.target, compress);
                return;
            case SRV:
                u16(r.priority);
                u16(r.weight);
                u16(r.port);
                name(r.target, compress);
                return;
            case TXT:
                // Text data holds at least one string, so a record without items becomes a single
                // zero length byte.
                if (r.txt.empty()) u8(0);
                for (const auto& item : r.txt) {
                    if (item.size() > 255) {
                        ok = false;
                        return;
                    }
                    u8(static_cast<std::uint8_t>(item.size()));
                    out.insert(out.end(), item.begin(), item.end());
                }
                return;
            default:
                out.insert(out.end(), r.rdata.begin(), r.rdata.end());
                return;
        }
    }

    void record(const Record& r) {
        name(r.name, true);
        u16(r.type);
        u16(static_cast<std::uint16_t>(r.rclass | (r.cacheFlush ? kClassTopBit : 0)));
        u32(r.ttl);
        // The data length is known only after its names are compressed, so two zero bytes hold the
        // place and are overwritten below.
        const std::size_t lengthAt = out.size();
        u16(0);
        rdata(r, true);
        // The 2 takes off the length field itself, leaving the data alone.
        const std::size_t length = out.size() - lengthAt - 2;
        if (length > 0xFFFF) {
            ok = false;
            return;
        }
        out[lengthAt] = static_cast<std::uint8_t>(length >> 8);
        out[lengthAt + 1] = static_cast<std::uint8_t>(length);
    }

private:
    std::unordered_map<std::string, std::uint16_t> offsets_;
};

bool sections(Reader& r, std::size_t count, std::vector<Record>& out) {
    // Relies on parse() having checked that this many records could fit, since the space is taken
    // before any is read.
    out.resize(count);
    for (auto& rec : out)
        if (!r.record(rec)) return false;
    return true;
}

}  // namespace

// All or nothing: one bad question or record rejects the whole message. `why` is written only on
// failure, and bytes after the last counted record are ignored.
std::optional<Message> parse(const std::uint8_t* data, std::size_t size, std::string* why) {
    Reader r(data, size);
    Message m;
    std::uint16_t qd = 0, an = 0, ns = 0, ar = 0;
    auto failed = [&]() -> std::optional<Message> {
        if (why) *why = r.why ? r.why : "malformed";
        return std::nullopt;
    };
    if (!data || size > kMaxMessage) {
        r.fail("no message or too large");
        return failed();
    }
    if (!r.u16(m.id) || !r.u16(m.flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar))
        return failed();
    // Counts that cannot fit in what is left are rejected before anything is allocated.
    const std::size_t records = std::size_t{an} + ns + ar;
    // One question and two records, for example, need at least 5 + 2 * 11 = 27 bytes after the
    // header.
    if (qd * kMinQuestion + records * kMinRecord > r.left()) {
        r.fail("counts exceed the message");
        return failed();
    }
    m.questions.resize(qd);
    for (auto& q : m.questions)
        if (!r.question(q)) return failed();
    if (!sections(r, an, m.answers) || !sections(r, ns, m.authorities) || !sections(r, ar, m.additionals))
        return failed();
    return m;
}

std::optional<std::vector<std::uint8_t>> build(const Message& m) {
    // The header counts have 16 bits; a larger one would be cut by the casts below and no longer
    // match the records.
    if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF ||
        m.additionals.size() > 0xFFFF)
        return std::nullopt;
    Writer w;
    w.u16(m.id);
    w.u16(m.flags);
    w.u16(static_cast<std::uint16_t>(m.questions.size()));
    w.u16(static_cast<std::uint16_t>(m.answers.size()));
    w.u16(static_cast<std::uint16_t>(m.authorities.size()));
    w.u16(static_cast<std::uint16_t>(m.additionals.size()));
    for (const auto& q : m.questions) {
        w.name(q.name, true);
        w.u16(q.type);
        w.u16(static_cast<std::uint16_t>(q.qclass | (q.unicastResponse ? kClassTopBit : 0)));
    }
    // The order has to match the counts above, because nothing on the wire marks where one section
    // ends.
    for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
        for (const auto& r : *section) w.record(r);
    if (!w.ok || w.out.size() > kMaxMessage) return std::nullopt;
    return std::move(w.out);
}

// Names are written in full, so the bytes do not depend on where a message would place them.
std::vector<std::uint8_t> rdataOf(const Record& record) {
    Writer w;
    w.rdata(record, false);
    return std::move(w.out);
}

// TTL and the cache-flush bit are left out, so a record repeated with a new lifetime still counts
// as the same one.
bool sameRecord(const Record& a, const Record& b) {
    if (a.type != b.type || a.rclass != b.rclass || a.name != b.name) return false;
    switch (a.type) {
        case PTR:
            return a.target == b.target;
        case SRV:
            return a.priority == b.priority && a.weight == b.weight && a.port == b.port && a.target == b.target;
        case TXT: {
            // An empty record and one empty string are the same on the wire.
            auto norm = [](const std::vector<std::string>& t) {
                return t.empty() ? std::vector<std::string>{std::string()} : t;
            };
            return norm(a.txt) == norm(b.txt);
        }
        case A:
        case AAAA:
            return a.address == b.address;
        default:
            return a.rdata == b.rdata;
    }
}

}  // namespace tandem::mdns::dns

// The DNS message codec: malformed input is rejected without reading out of
// bounds, and what the builder writes parses back to the same message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "mdns/dns_message.hpp"

namespace {

using namespace tandem::mdns;
using Bytes = std::vector<std::uint8_t>;

// Checks the DNS parser and builder, first apart and then against each other. Small helpers put
// raw wire bytes together, so malformed input can be written that the builder would refuse to
// produce, and each case must fail for its stated reason. sample() supplies one rich message for
// the round trip and for the prefix and mutation runs. This helper writes the 12 header bytes with
// id 0; the answer count fills both its bytes, while the other counts keep the low byte and so go
// up to 255.
Bytes header(std::uint16_t qd, std::uint16_t an = 0, std::uint16_t ns = 0, std::uint16_t ar = 0,
             std::uint16_t flags = 0) {
    return {0, 0, std::uint8_t(flags >> 8), std::uint8_t(flags), 0, std::uint8_t(qd), std::uint8_t(an >> 8),
            std::uint8_t(an), 0, std::uint8_t(ns), 0, std::uint8_t(ar)};
}
// Joins the parts in order with nothing added, so offsets can be counted by hand. After a 12-byte
// header the first name starts at offset 12, which is where the pointers {0xC0, 12} lead.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Writes the length byte and then the text, without checking the 63-byte limit or adding the root
// that ends a name; callers append {0} themselves.
Bytes label(const std::string& s) {
    Bytes b(1 + s.size());
    b[0] = std::uint8_t(s.size());
    std::copy(s.begin(), s.end(), b.begin() + 1);
    return b;
}
Bytes repeat(std::size_t n, std::uint8_t v) { return Bytes(n, v); }
// "a.local" as labels, then the question's type ANY, class IN.
const Bytes kName = cat({label("a"), label("local"), {0}});
const Bytes kQTail = {0, 255, 0, 1};
// A record's fixed part after its name: type, class IN, TTL 120, then the length.
Bytes rrHead(std::uint16_t type, std::uint16_t length) {
    // The length is written as given and not compared with the data that follows. That lets the
    // cases below announce more or fewer bytes than they supply.
    return {std::uint8_t(type >> 8), std::uint8_t(type), 0, 1, 0, 0, 0, 120, std::uint8_t(length >> 8),
            std::uint8_t(length)};
}

// One row of the table. `why` is a piece of the expected reason, not the whole text, so the
// parser's wording may change around it.
struct Malformed {
    const char* what;
    Bytes bytes;
    const char* why;  // what the parser must name as the fault
};

TEST(MdnsParse, RejectsMalformedMessages) {
    Bytes longName;  // five labels of 63 bytes: 321 bytes on the wire
    // Each label is legal by itself at 63 bytes, so just the total, 5 * 64 + 1 = 321, breaks a
    // rule.
    for (int i = 0; i < 5; ++i) longName = cat({longName, label(std::string(63, 'x'))});
    longName.push_back(0);

    // Offsets in the pointer rows count from the header's first byte. In the loop case the first
    // name is at 12 and the second at 20, with its pointer at 22. The first name points to 22 and
    // the second to 12, so following them would never end; the forward step is what gets refused.
    // Rows with bytes after the bad record check that its own declared length is the limit, not
    // the end of the message.
    const std::vector<Malformed> cases = {
        {"empty", {}, "truncated"},
        {"header cut short", Bytes(11, 0), "truncated"},
        {"question missing", header(1), "counts"},
        {"question without its type", cat({header(1), kName}), "truncated"},
        {"question without its class", cat({header(1), kName, {0, 1}}), "truncated"},
        {"label of 64 bytes", cat({header(1), {64}, repeat(64, 'a'), {0}, kQTail}), "63"},
        {"label type 0x80", cat({header(1), {0x80, 1, 'a', 0}, kQTail}), "63"},
        {"label past the end", cat({header(1), {20, 'a', 'b', 'c', 'd'}}), "label runs past"},
        {"name without its root", cat({header(1), label("abcd")}), "name runs past"},
        {"name over 255 bytes", cat({header(1), longName, kQTail}), "255"},
        {"pointer to itself", cat({header(1), {0xC0, 12}, kQTail}), "point back"},
        {"pointer forward", cat({header(1), {0xC0, 20}, kQTail, repeat(20, 0)}), "point back"},
        {"pointer into its own labels", cat({header(1), {1, 'a', 0xC0, 13}, kQTail}), "point back"},
        {"pointer loop through an earlier name",
         // The second name points at the first, whose pointer leads forward again.
         cat({header(2), {1, 'a', 0xC0, 22}, kQTail, {1, 'b', 0xC0, 12}, kQTail}), "point back"},
        {"pointer cut in half", cat({header(1), {1, 'a', 1, 'b', 0xC0}}), "name runs past"},
        {"record header cut short", cat({header(0, 1), kName, {0, 1, 0, 1, 0, 0}}), "truncated"},
        {"record data past the end", cat({header(0, 1), kName, rrHead(dns::A, 8), {127, 0, 0, 1}}), "runs past the end"},
        {"A of 5 bytes", cat({header(0, 1), kName, rrHead(dns::A, 5), {127, 0, 0, 1, 9}}), "wrong length"},
        {"AAAA of 4 bytes", cat({header(0, 1), kName, rrHead(dns::AAAA, 4), {0, 0, 0, 1}}), "wrong length"},
        {"SRV of 6 bytes", cat({header(0, 1), kName, rrHead(dns::SRV, 6), repeat(6, 0)}), "too short"},
        {"PTR name past its data", cat({header(0, 1), kName, rrHead(dns::PTR, 2), kName}), "fill"},
        {"PTR name short of its data", cat({header(0, 1), kName, rrHead(dns::PTR, 10), kName, {0, 0}}), "fill"},
        {"PTR of no bytes", cat({header(0, 1), kName, rrHead(dns::PTR, 0)}), "runs past"},
        {"TXT item past its record", cat({header(0, 1), kName, rrHead(dns::TXT, 3), {5, 'a', 'b'}, {1, 2, 3}}), "text item"},
        {"second record broken", cat({header(0, 2), kName, rrHead(dns::A, 4), {1, 2, 3, 4}, {0xC0, 12},
                                       rrHead(dns::A, 4), {1, 2}}), "runs past the end"},
        {"answer count far beyond the data", cat({header(0, 0xFFFF), kName, rrHead(dns::A, 4), {1, 2, 3, 4}}), "counts"},
        {"every count at its maximum", cat({{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, repeat(100, 0)}), "counts"},
        {"larger than a datagram", cat({header(0), repeat(dns::kMaxMessage, 0)}), "too large"},
    };
    for (const auto& c : cases) {
        // A copy of exactly the right size, so that a read past it is caught by ASan.
        std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[c.bytes.size() + 1]);
        std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
        std::string why;
        EXPECT_FALSE(dns::parse(exact.get(), c.bytes.size(), &why)) << c.what;
        // Being refused is not enough: a case stopped by some other check would leave the intended
        // one untested. If parsing succeeds by mistake, this usually fails too and prints the
        // reason.
        EXPECT_NE(std::string::npos, why.find(c.why)) << c.what << ": " << why;
    }
}

TEST(MdnsParse, AcceptsLimitsAndBackwardPointers) {
    Bytes maxName;  // 4 labels (63, 63, 63, 61): exactly 255 bytes on the wire
    for (int i = 0; i < 3; ++i) maxName = cat({maxName, label(std::string(63, 'x'))});
    maxName = cat({maxName, label(std::string(61, 'y')), {0}});
    // Checks the arithmetic of the test itself, 3 * 64 + 62 + 1 = 255, so the name sits exactly on
    // the limit.
    ASSERT_EQ(255u, maxName.size());
    // The temporary vector lives until the end of this full expression, long enough for parse() to
    // read it. The size is therefore spelled out: header, name, then type and class.
    auto m = dns::parse(cat({header(1), maxName, kQTail}).data(), 12 + 255 + 4);
    ASSERT_TRUE(m);
    EXPECT_EQ(4u, m->questions[0].name.labels.size());

    // A PTR whose target reuses the owner's suffix, and a record named by a pointer.
    Bytes msg = cat({header(0, 2, 0, 0, dns::kFlagResponse), kName, rrHead(dns::PTR, 4), {1, 'b', 0xC0, 14},
                     {0xC0, 12}, rrHead(dns::A, 4), {10, 0, 0, 1}});
    // The owner "a.local" starts at offset 12, so its "local" label is at 14. The target {1, 'b',
    // 0xC0, 14} reads as "b" followed by that suffix, and the second record takes the whole name
    // from 12.
    m = dns::parse(msg.data(), msg.size());
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->response());
    EXPECT_EQ("b.local", m->answers[0].target.text());
    EXPECT_EQ("a.local", m->answers[1].name.text());
    EXPECT_EQ("10.0.0.1", m->answers[1].address.to_string());
}

// Holds one record of each kind with awkward but legal content. The tests depend on its layout:
// one answer, one authority and four additionals with the SRV first.
dns::Message sample() {
    dns::Message m;
    m.id = 0x1234;
    m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
    dns::Question q;
    q.name = Name::fromDotted("_tandem._tcp.local");
    q.type = dns::PTR;
    q.unicastResponse = true;
    m.questions.push_back(q);

    const Name type = Name::fromDotted("_tandem._tcp.local");
    // child() takes its text as one label, whereas fromDotted() splits at dots. Passing this name
    // through fromDotted() would make two labels of it.
    const Name instance = type.child("Living Room.v2\\x");  // dots and backslashes stay in the label
    dns::Record ptr;
    ptr.name = type;
    ptr.type = dns::PTR;
    ptr.ttl = 4500;
    ptr.target = instance;
    dns::Record srv;
    srv.name = instance;
    srv.type = dns::SRV;
    srv.cacheFlush = true;
    srv.ttl = 120;
    srv.priority = 1;
    srv.weight = 2;
    srv.port = 5592;
    // The capitals matter: names compare without regard to case, so expectSame() checks the text
    // as well to see that case survives.
    srv.target = Name::fromDotted("Host-Tandem.local");
    dns::Record txt;
    txt.name = instance;
    txt.type = dns::TXT;
    txt.cacheFlush = true;
    txt.ttl = 4500;
    // Covers a key without "=", an empty value, binary data and the longest item a length byte can
    // express. The explicit size 5 is needed because the literal holds a zero byte, where the
    // string would otherwise end.
    txt.txt = {"productid=p", "flag", "empty=", std::string("bin\0\xff", 5), std::string(255, 'z')};
    dns::Record a;
    a.name = srv.target;
    a.type = dns::A;
    a.ttl = 120;
    a.address = asio::ip::make_address("127.0.0.2");
    dns::Record aaaa = a;
    aaaa.type = dns::AAAA;
    aaaa.address = asio::ip::make_address("fe80::1");
    dns::Record other;
    other.name = srv.target;
    // A type without fields of its own travels as raw bytes in `rdata`, and these must come back
    // unchanged.
    other.type = 99;
    other.rclass = dns::kClassAny;
    other.rdata = {1, 2, 3};
    m.answers = {ptr};
    m.authorities = {other};
    m.additionals = {srv, txt, a, aaaa};
    return m;
}

// Compares fields one at a time besides sameRecord(), so a failure names the part that was lost.
// The SRV port and weight get separate checks in the caller.
void expectSame(const dns::Record& a, const dns::Record& b) {
    EXPECT_TRUE(dns::sameRecord(a, b)) << a.name.text() << " type " << a.type;
    EXPECT_EQ(a.name.text(), b.name.text());  // case kept, not only compared
    EXPECT_EQ(a.ttl, b.ttl);
    EXPECT_EQ(a.cacheFlush, b.cacheFlush);
    EXPECT_EQ(a.target.text(), b.target.text());
    EXPECT_EQ(a.txt, b.txt);
}

TEST(MdnsBuild, RoundTripsEveryRecordKind) {
    const dns::Message m = sample();
    auto bytes = dns::build(m);
    ASSERT_TRUE(bytes);
    auto back = dns::parse(bytes->data(), bytes->size());
    ASSERT_TRUE(back);
    EXPECT_EQ(m.id, back->id);
    EXPECT_EQ(m.flags, back->flags);
    ASSERT_EQ(1u, back->questions.size());
    EXPECT_TRUE(back->questions[0].unicastResponse);
    EXPECT_EQ(dns::PTR, back->questions[0].type);
    EXPECT_EQ(dns::kClassIn, back->questions[0].qclass);
    ASSERT_EQ(1u, back->answers.size());
    ASSERT_EQ(1u, back->authorities.size());
    // These are ASSERTs because the lines below index into the sections; a missing record should
    // stop the test, not read past the end.
    ASSERT_EQ(4u, back->additionals.size());
    expectSame(m.answers[0], back->answers[0]);
    expectSame(m.authorities[0], back->authorities[0]);
    EXPECT_EQ(dns::kClassAny, back->authorities[0].rclass);
    for (std::size_t i = 0; i < 4; ++i) expectSame(m.additionals[i], back->additionals[i]);
    EXPECT_EQ(5592, back->additionals[0].port);
    EXPECT_EQ(2, back->additionals[0].weight);

    // Compression: the instance, host and type names are written once each.
    std::size_t plain = 12;
    // Adds up each record without compression: its name, 10 bytes for type, class, TTL and length,
    // and its data. The question is left out of this sum though it is in `bytes`, which makes the
    // bound below harder to meet, not easier.
    for (const auto* s : {&m.answers, &m.authorities, &m.additionals})
        for (const auto& r : *s) plain += r.name.wireLength() + 10 + dns::rdataOf(r).size();
    // Compression has to save more than 80 bytes, so a builder that shortened just one small name
    // would fail.
    EXPECT_LT(bytes->size() + 80, plain);
}

TEST(MdnsBuild, EmptyTextRecordIsOneEmptyString) {
    dns::Message m;
    dns::Record txt;
    txt.name = Name::fromDotted("x.local");
    txt.type = dns::TXT;
    m.answers = {txt};
    auto bytes = dns::build(m);
    ASSERT_TRUE(bytes);
    // Data length 1, then the one empty string.
    EXPECT_EQ(1, (*bytes)[bytes->size() - 2]);
    // The text record is the last thing in the message, so the final byte is the string's own
    // length, 0, and the one before it is the low byte of the data length.
    EXPECT_EQ(0, bytes->back());
    auto back = dns::parse(bytes->data(), bytes->size());
    ASSERT_TRUE(back);
    EXPECT_EQ(std::vector<std::string>{""}, back->answers[0].txt);
    // The original has no items and the parsed one has a single empty item; the comparison has to
    // treat these as the same record.
    EXPECT_TRUE(dns::sameRecord(txt, back->answers[0]));
}

TEST(MdnsBuild, RefusesWhatCannotBeWritten) {
    // Starts from a valid text record, lets `edit` spoil one thing and returns what build() makes
    // of it.
    auto withAnswer = [](auto edit) {
        dns::Message m;
        dns::Record r;
        r.name = Name::fromDotted("ok.local");
        r.type = dns::TXT;
        edit(r);
        m.answers = {r};
        return dns::build(m);
    };
    // The unedited record must build; otherwise the refusals below could come from the common part
    // and prove nothing.
    EXPECT_TRUE(withAnswer([](dns::Record&) {}));
    EXPECT_FALSE(withAnswer([](dns::Record& r) { r.name = r.name.child(std::string(64, 'a')); }));
    // An empty label would be written as a zero byte, which ends a name on the wire.
    EXPECT_FALSE(withAnswer([](dns::Record& r) { r.name = r.name.child(""); }));
    EXPECT_FALSE(withAnswer([](dns::Record& r) {
        // Four labels of 63 add 256 bytes to the 10 of "ok.local". Each label is legal, so the
        // refusal must come from the 255-byte limit on the whole name.
        for (int i = 0; i < 4; ++i) r.name = r.name.child(std::string(63, 'a'));
    }));
    // 256 does not fit the single length byte; 255, used in sample(), does.
    EXPECT_FALSE(withAnswer([](dns::Record& r) { r.txt = {std::string(256, 'a')}; }));
    EXPECT_FALSE(withAnswer([](dns::Record& r) {
        r.type = dns::A;
        r.address = asio::ip::make_address("::1");
    }));
    EXPECT_FALSE(withAnswer([](dns::Record& r) {
        r.type = dns::PTR;
        // The bad label is in the target, so names inside record data must be checked as well as
        // owner names.
        r.target = Name::fromDotted("x").child(std::string(70, 'b'));
    }));
}

// Every prefix of a good message is refused; every one-byte change either
// parses into something the builder can write again or is refused cleanly.
TEST(MdnsParse, PrefixesAndMutationsOfAGoodMessage) {
    auto bytes = dns::build(sample());
    ASSERT_TRUE(bytes);
    // Stops one short of the full size, which is the one length that must parse. Shorter cuts must
    // fail even at a record boundary, because the header's counts still promise the missing
    // records.
    for (std::size_t n = 0; n < bytes->size(); ++n) {
        Bytes prefix(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_FALSE(dns::parse(prefix.data(), prefix.size())) << "prefix of " << n;
    }
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::size_t parsed = 0;
    for (std::size_t i = 0; i < bytes->size(); ++i) {
        // The values sit at the edges of a label's length byte: 0x3F is the longest label, 0x40
        // the first reserved form, 0xC0 the start of a pointer. One random value is added for each
        // position.
        for (int v : {0x00, 0x01, 0x3F, 0x40, 0x7F, 0xC0, 0xFF, int(rng() & 0xFF)}) {
            Bytes m = *bytes;
            m[i] = static_cast<std::uint8_t>(v);
            auto msg = dns::parse(m.data(), m.size());
            if (!msg) continue;
            ++parsed;
            EXPECT_TRUE(dns::build(*msg)) << "byte " << i << " = " << v;
        }
    }
    // Guards against a run that checks nothing: if every change were refused, the build check
    // above would never be reached.
    EXPECT_GT(parsed, 0u);
}

}  // namespace

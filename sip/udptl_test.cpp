/*
 * Tests the UDPTL framing from both ends: the exact bytes encode_udptl lays out, how many earlier
 * packets the encoder repeats within a datagram limit, which malformed datagrams decode_udptl
 * refuses and why, and how the decoder hands packets on in order through loss, reordering,
 * repeats, sequence wrap and a renumbering. Received wraps a decoder so that a test can inspect
 * every packet it delivered. datagrams builds the output of a depth-3 encoder, which the decoder
 * tests then drop, reorder or repeat before feeding it back.
 */
#include "sip/udptl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace kivo::sip {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> out;
    for (int b : list) out.push_back(static_cast<uint8_t>(b));
    return out;
}

// IFP packet number n: a few bytes that say which it is.
std::vector<uint8_t> ifp(int n) { return bytes({0x80 | (n & 0x7f), n >> 8, n & 0xff, 0x55}); }

// A decoder that records what it hands on.
struct Received {
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> packets;
    UdptlDecoder decoder;
    // With a window of 4, a gap is waited for until some held packet is 4 or more numbers past it;
    // a depth-3 encoder's copies reach at most 3 back, so a single datagram can never force a skip
    // on its own.
    explicit Received(int window = 4, std::size_t max = 512)
        : decoder(max, window, [this](uint16_t seq, const uint8_t* d, std::size_t n) {
              packets.emplace_back(seq, std::vector<uint8_t>(d, d + n));
          }) {}
};

TEST(Udptl, DatagramLayout) {
    UdptlPacket p{.seq = 0x1234, .primary = bytes({1, 2}), .secondary = {bytes({3}), bytes({4, 5})}};
    // Traced: 0x12 0x34 is the sequence number, 2 then 1 2 is the primary, 0x00 picks redundancy,
    // 2 is the copy count, then each copy follows with its own one-byte length.
    EXPECT_EQ(encode_udptl(p), bytes({0x12, 0x34, 2, 1, 2, 0x00, 2, 1, 3, 2, 4, 5}));
    // A primary of 128 bytes and more takes the two-byte length.
    p.primary.assign(300, 7);
    p.secondary.clear();
    std::vector<uint8_t> d = encode_udptl(p);
    // 2 bytes of sequence number, a 2-byte length, the 300 bytes, the choice byte and a count byte
    // of 0 for no copies.
    ASSERT_EQ(d.size(), 2u + 2 + 300 + 2);
    EXPECT_EQ(d[2], 0x81);
    // 300 is 0x12c: the first length byte is 0x80 with the high bits (1) set, and the second holds
    // the low 8 bits (44).
    EXPECT_EQ(d[3], 300 - 256);
    UdptlPacket back;
    ASSERT_EQ(decode_udptl(d.data(), d.size(), 512, back), UdptlError::none);
    EXPECT_EQ(back.primary, p.primary);
}

TEST(Udptl, EncoderRepeatsTheLatestPacketsWithinTheLargestDatagram) {
    UdptlEncoder encoder(3, 400);
    UdptlPacket p;
    for (int n = 0; n < 6; ++n) {
        std::vector<uint8_t> d = encoder.encode(ifp(n).data(), ifp(n).size());
        ASSERT_EQ(decode_udptl(d.data(), d.size(), 400, p), UdptlError::none);
        EXPECT_EQ(p.seq, n);
        // Copies grow with the history until the depth of 3 caps them: datagram n carries packets
        // n-1, n-2 and n-3, the most recent first.
        ASSERT_EQ(p.secondary.size(), static_cast<std::size_t>(std::min(n, 3)));
        for (std::size_t i = 0; i < p.secondary.size(); ++i) EXPECT_EQ(p.secondary[i], ifp(n - 1 - int(i)));
    }
    // 2 + 5 + 1 + 1 for the primary, 5 for each copy: room for one copy.
    UdptlEncoder narrow(3, 15);
    for (int n = 0; n < 3; ++n) {
        std::vector<uint8_t> d = narrow.encode(ifp(n).data(), ifp(n).size());
        ASSERT_LE(d.size(), 15u);
        ASSERT_EQ(decode_udptl(d.data(), d.size(), 15, p), UdptlError::none);
        EXPECT_EQ(p.secondary.size(), n == 0 ? 0u : 1u);
    }
    // A packet that alone is larger than the datagram is not sent, nor numbered.
    std::vector<uint8_t> big(20, 1);
    // 2 + 1 + 20 + 1 + 1 = 25 bytes exceeds 15, so encode returns before advancing the sequence
    // number or adding to the history.
    EXPECT_TRUE(narrow.encode(big.data(), big.size()).empty());
    std::vector<uint8_t> d = narrow.encode(ifp(3).data(), ifp(3).size());
    ASSERT_EQ(decode_udptl(d.data(), d.size(), 15, p), UdptlError::none);
    EXPECT_EQ(p.seq, 3);
}

TEST(Udptl, MalformedDatagramsAreRefused) {
    // Sequence 9, a primary of 1 2, the redundancy choice, one copy holding 3.
    const std::vector<uint8_t> good = bytes({0, 9, 2, 1, 2, 0x00, 1, 1, 3});
    UdptlPacket p;
    ASSERT_EQ(decode_udptl(good.data(), good.size(), 512, p), UdptlError::none);
    // Every shorter prefix is cut inside a field.
    for (std::size_t n = 0; n < good.size(); ++n)
        EXPECT_EQ(decode_udptl(good.data(), n, 512, p), UdptlError::truncated) << n << " bytes";
    struct Case {
        const char* what;
        std::vector<uint8_t> datagram;
        UdptlError error;
    };
    const Case cases[] = {
        {"a byte after the last field", bytes({0, 9, 2, 1, 2, 0x00, 1, 1, 3, 0}), UdptlError::trailing},
        {"primary longer than the datagram", bytes({0, 9, 9, 1, 2, 0x00, 0}), UdptlError::truncated},
        {"two-byte length past the end", bytes({0, 9, 0x81, 0x00, 1, 0x00, 0}), UdptlError::truncated},
        {"fragmented length form", bytes({0, 9, 0xc1, 1, 0x00, 0}), UdptlError::bad_length},
        {"empty primary", bytes({0, 9, 0, 0x00, 0}), UdptlError::bad_length},
        {"empty copy", bytes({0, 9, 1, 1, 0x00, 1, 0, 9}), UdptlError::bad_length},
        {"more copies than bytes", bytes({0, 9, 1, 1, 0x00, 100, 1, 1}), UdptlError::truncated},
        {"unknown recovery choice", bytes({0, 9, 1, 1, 0x40, 0}), UdptlError::bad_length},
        {"parity data past the end", bytes({0, 9, 1, 1, 0x80, 1, 3, 1, 5, 1}), UdptlError::truncated},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decode_udptl(c.datagram.data(), c.datagram.size(), 512, p), c.error) << c.what;
    // Parity-based recovery: its primary is taken, the rest is checked only.
    const std::vector<uint8_t> fec = bytes({0, 9, 1, 1, 0x80, 1, 3, 1, 2, 7, 7});
    ASSERT_EQ(decode_udptl(fec.data(), fec.size(), 512, p), UdptlError::none);
    EXPECT_EQ(p.primary, bytes({1}));
    EXPECT_TRUE(p.secondary.empty());
    // The size check comes before any parsing, so one byte over the limit refuses even a
    // well-formed datagram.
    EXPECT_EQ(decode_udptl(good.data(), good.size(), good.size() - 1, p), UdptlError::oversized);
}

// Datagrams 0..count-1 from a depth-3 encoder, each sent `repeat` times,
// those in `lost` never arriving, in the order `order` gives (or in order).
struct Arrivals {
    int count;
    std::vector<int> lost;
    std::vector<int> order;
    int repeat = 1;
};

std::vector<std::vector<uint8_t>> datagrams(int count, uint16_t first_seq = 0) {
    UdptlEncoder encoder(3, 512);
    std::vector<std::vector<uint8_t>> out;
    // The encoder numbers from 0; later numbers are reached by sending.
    for (int n = 0; n < first_seq + count; ++n) {
        std::vector<uint8_t> d = encoder.encode(ifp(n).data(), ifp(n).size());
        if (n >= first_seq) out.push_back(d);
    }
    return out;
}

TEST(Udptl, DecoderHandsOnEachPacketOnceInOrder) {
    struct Case {
        const char* what;
        Arrivals run;
        int skipped;  // packets never recovered
    };
    const Case cases[] = {
        {"no loss", {8, {}, {}}, 0},
        {"every packet three times", {8, {}, {}, 3}, 0},
        {"one lost", {8, {3}, {}}, 0},
        {"three in a row lost: the fourth holds them all", {10, {3, 4, 5}, {}}, 0},
        {"the first two lost", {6, {0, 1}, {}}, 0},
        {"two swapped", {8, {}, {0, 1, 3, 2, 4, 5, 6, 7}}, 0},
        {"late by the window", {8, {}, {0, 2, 3, 4, 5, 6, 1, 7}}, 0},
        {"four in a row lost: one gone for good", {10, {3, 4, 5, 6}, {}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<uint8_t>> all = datagrams(c.run.count);
        std::vector<int> order = c.run.order;
        // An empty order becomes 0..count-1; a full order is left as given.
        for (int n = 0; order.size() < all.size(); ++n) order.push_back(n);
        Received r;
        for (int n : order) {
            if (std::find(c.run.lost.begin(), c.run.lost.end(), n) != c.run.lost.end()) continue;
            for (int i = 0; i < c.run.repeat; ++i)
                ASSERT_EQ(r.decoder.receive(all[n].data(), all[n].size()), UdptlError::none);
        }
        // Without flush, packets held behind an unclosed gap would never be delivered.
        r.decoder.flush();
        EXPECT_EQ(r.decoder.counts().skipped, c.skipped);
        ASSERT_EQ(r.packets.size(), all.size() - c.skipped);
        uint16_t last = 0;
        for (std::size_t i = 0; i < r.packets.size(); ++i) {
            const auto& [seq, data] = r.packets[i];
            if (i > 0) {
                // Strictly increasing numbers show that nothing is delivered twice, not even when
                // every datagram comes three times.
                EXPECT_GT(seq, last);
            }
            EXPECT_EQ(data, ifp(seq));
            last = seq;
        }
    }
}

TEST(Udptl, DecoderFollowsTheNumbersThroughTheirWrapAndAFreshStart) {
    Received r;
    // The first datagram holds copies of 65530..65532, and they are taken.
    std::vector<std::vector<uint8_t>> all = datagrams(6, 65533);
    for (int n : {0, 1, 3, 4, 5}) r.decoder.receive(all[n].data(), all[n].size());
    ASSERT_EQ(r.packets.size(), 9u);
    EXPECT_EQ(r.packets[0].first, 65530);
    EXPECT_EQ(r.packets[5].first, 65535);
    // Seq 65535 was never received; the datagram with seq 0 carries its copy, and ahead() compares
    // 16-bit differences, so 0 counts as following 65535.
    EXPECT_EQ(r.packets[6].first, 0);
    // Numbers far from the last are a new start, not late packets.
    std::vector<std::vector<uint8_t>> again = datagrams(2, 3000);
    for (const auto& d : again) r.decoder.receive(d.data(), d.size());
    ASSERT_EQ(r.packets.size(), 14u);
    // 3000 is 2997 past next_ (3), beyond restart_distance, so the decoder starts over from the
    // oldest copy the datagram carries.
    EXPECT_EQ(r.packets[9].first, 2997);
    EXPECT_EQ(r.packets.back().first, 3001);
    // Refused datagrams change nothing.
    const std::vector<uint8_t> junk = bytes({0, 1, 100});
    // The primary claims 100 bytes but none are left.
    EXPECT_EQ(r.decoder.receive(junk.data(), junk.size()), UdptlError::truncated);
    EXPECT_EQ(r.decoder.counts().refused, 1);
    EXPECT_EQ(r.packets.size(), 14u);
}

}  // namespace
}  // namespace kivo::sip

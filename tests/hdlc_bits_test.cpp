// HDLC at bit level and the error correction blocks built on it: frames
// through the bit writer and back through the bit reader at every
// alignment, the check sequence against its reference value, damage and
// aborts, and the frame maps of PPR.
#include "modem/ecm.h"
#include "modem/hdlc_bits.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "modem/hdlc.h"

namespace kivo {
namespace {

using Octets = std::vector<std::uint8_t>;

// The bits of `stream` (first bit in bit 0), with `skew` extra bits in
// front, packed again into octets: how a modem hands over bits that were
// never aligned to our octets.
Octets skewed(const Octets& stream, int skew, unsigned fill) {
    std::vector<unsigned> bits(static_cast<std::size_t>(skew), fill);
    for (std::uint8_t o : stream)
        for (int b = 0; b < 8; ++b) bits.push_back((o >> b) & 1u);
    Octets out((bits.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | bits[i] << (i % 8));
    return out;
}

std::vector<Octets> read_all(const Octets& stream, int& bad) {
    HdlcBitReader r;
    // In pieces of 7 octets, so that frames straddle the calls.
    for (std::size_t at = 0; at < stream.size(); at += 7)
        hdlc_read_bits(r, stream.data() + at, std::min<std::size_t>(7, stream.size() - at));
    bad = r.bad_frames;
    return r.frames;
}

TEST(HdlcBits, CheckSequenceMatchesTheReferenceValue) {
    const std::string text = "123456789";
    const Octets data(text.begin(), text.end());
    EXPECT_EQ(hdlc_fcs(data.data(), data.size()), 0x906E);
    Octets framed = data;
    framed.push_back(0x6E);
    framed.push_back(0x90);
    EXPECT_TRUE(hdlc_fcs_good(framed.data(), framed.size()));
    framed[3] ^= 0x04;
    EXPECT_FALSE(hdlc_fcs_good(framed.data(), framed.size()));
}

TEST(HdlcBits, FramesComeBackWhole) {
    // Flags and near-flags inside the data, runs of five and more ones at
    // octet edges, and lengths that leave the frame ending on every bit
    // position of an octet.
    const std::vector<Octets> frames = {
        {0xFF, 0x03, 0x7E, 0x7E, 0x7E},
        {0xFF, 0x13, 0x1F, 0xF8, 0x3E, 0x7C},  // five ones inside and across octets
        {0xFF, 0xFF, 0xFF, 0xFF},              // ones only: a stuffed zero every five
        {0x00, 0x00, 0x00},
        {0xFF, 0x03, 0xFC, 0x01},  // six ones across an octet edge
        {0xFF, 0x03, 0x06, 0x00, 0xBF, 0x7F, 0xFE},
    };
    std::set<int> end_positions;
    HdlcBitWriter w;
    hdlc_put_flags(w, 3);
    std::vector<Octets> expected;
    for (int extra = 0; extra < 24; ++extra) {
        for (Octets f : frames) {
            for (int k = 0; k < extra; ++k) f.push_back(static_cast<std::uint8_t>(0x1F << (k % 4)));
            hdlc_put_frame(w, f.data(), f.size());
            end_positions.insert(w.pending_bits);
            expected.push_back(f);
        }
    }
    hdlc_flush_bits(w);
    EXPECT_EQ(end_positions.size(), 8u) << "frames should end on every bit position";
    // No six ones in a row outside the flags: every closing flag is the
    // only place the reader can end a frame.
    for (int skew = 0; skew < 8; ++skew) {
        for (unsigned fill : {0u, 1u}) {
            int bad = -1;
            EXPECT_EQ(read_all(skewed(w.out, skew, fill), bad), expected) << "skew " << skew;
            EXPECT_EQ(bad, 0);
        }
    }
}

TEST(HdlcBits, DamageDropsOnlyTheFrameItHits) {
    const Octets a = {0xFF, 0x03, 0x06, 0x01, 0x11, 0x22}, b = {0xFF, 0x03, 0x06, 0x02, 0x33}, c = {0xFF, 0x03, 0x86};
    auto stream = [&](auto damage) {
        HdlcBitWriter w;
        hdlc_put_flags(w, 2);
        hdlc_put_frame(w, a.data(), a.size());
        const std::size_t b_from = w.out.size() + 1;
        hdlc_put_frame(w, b.data(), b.size());
        const std::size_t b_to = w.out.size() - 2;
        hdlc_put_frame(w, c.data(), c.size());
        hdlc_flush_bits(w);
        damage(w.out, b_from, b_to);
        return w.out;
    };
    const struct {
        const char* what;
        void (*damage)(Octets&, std::size_t, std::size_t);
    } cases[] = {
        {"one bit flipped", [](Octets& s, std::size_t from, std::size_t) { s[from + 1] ^= 0x10; }},
        {"an abort inside", [](Octets& s, std::size_t from, std::size_t) { s[from + 1] = 0xFF; }},
        {"octets lost",
         [](Octets& s, std::size_t from, std::size_t to) {
             s.erase(s.begin() + static_cast<std::ptrdiff_t>(from), s.begin() + static_cast<std::ptrdiff_t>(to));
         }},
    };
    for (const auto& k : cases) {
        int bad = 0;
        const auto got = read_all(stream(k.damage), bad);
        EXPECT_EQ(got, (std::vector<Octets>{a, c})) << k.what;
        EXPECT_LE(bad, 1) << k.what;
    }
    // A frame longer than the reader keeps is dropped, and the next is found.
    HdlcBitWriter w;
    hdlc_put_flags(w, 1);
    const Octets long_frame(400, 0x55);
    hdlc_put_frame(w, long_frame.data(), long_frame.size());
    hdlc_put_frame(w, c.data(), c.size());
    hdlc_flush_bits(w);
    int bad = 0;
    EXPECT_EQ(read_all(skewed(w.out, 8, 0), bad), std::vector<Octets>{c});
    EXPECT_EQ(bad, 1);
}

TEST(EcmBlocks, FrameMapsAsPprCarriesThem) {
    const struct {
        std::vector<int> frames;
        int octet, value;  // one octet of the map to check
        int count;
    } cases[] = {
        {{0}, 0, 0x01, 1},
        {{7, 8}, 1, 0x01, 2},
        {{255}, 31, 0x80, 1},
    };
    for (const auto& c : cases) {
        EcmFrameMap map{};
        for (int n : c.frames) ecm_map_set(map, n);
        EXPECT_EQ(map[static_cast<std::size_t>(c.octet)], c.value);
        EXPECT_EQ(ecm_map_count(map, 256), c.count);
    }
    EcmFrameMap all;
    all.fill(0xFF);
    EXPECT_EQ(ecm_map_first(256), all);
    EXPECT_EQ(ecm_map_count(ecm_map_first(10), 256), 10);
    EXPECT_EQ(ecm_frames_for(0, 256), 1);
    EXPECT_EQ(ecm_frames_for(256, 256), 1);
    EXPECT_EQ(ecm_frames_for(257, 256), 2);
    EXPECT_EQ(ecm_frames_for(65536, 256), 256);
    EXPECT_EQ(ecm_frames_for(65, 64), 2);
}

TEST(EcmBlocks, BlockGoesThroughAndMissingFramesAreAskedFor) {
    // A whole block of 256 frames, the last one short: frame numbers run
    // 0 to 255 and the map's last bit is the last frame.
    Octets data(255 * 256 + 100);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    const int frames = ecm_frames_for(data.size(), ecm_frame_octets);
    ASSERT_EQ(frames, 256);

    const struct {
        const char* what;
        std::vector<int> lost;
    } cases[] = {
        {"none", {}},        {"one frame", {17}}, {"the last frame", {255}}, {"the first and last", {0, 255}},
        {"every frame", {}},
    };
    for (const auto& c : cases) {
        const bool all_lost = std::string(c.what) == "every frame";
        EcmBlock block;
        HdlcBitReader reader(4 + ecm_frame_octets + 2);
        EcmFrameMap first = ecm_map_first(frames);
        for (int n : c.lost) first[static_cast<std::size_t>(n / 8)] &= static_cast<std::uint8_t>(~(1u << (n % 8)));
        if (all_lost) first = EcmFrameMap{};
        const Octets bits = ecm_block_bits(data.data(), data.size(), ecm_frame_octets, first);
        hdlc_read_bits(reader, bits.data(), bits.size());
        ecm_take_frames(block, reader);
        EXPECT_TRUE(block.rcp_seen) << c.what;
        const EcmFrameMap missing = ecm_missing(block, frames);
        EXPECT_EQ(ecm_map_count(missing, 256), all_lost ? 256 : static_cast<int>(c.lost.size())) << c.what;
        for (int n : c.lost) EXPECT_TRUE(ecm_map_has(missing, n)) << c.what;

        // The frames the map asks for, sent again, make the block whole.
        const Octets again = ecm_block_bits(data.data(), data.size(), ecm_frame_octets, missing);
        hdlc_read_bits(reader, again.data(), again.size());
        ecm_take_frames(block, reader);
        EXPECT_EQ(ecm_map_count(ecm_missing(block, frames), 256), 0) << c.what;
        Octets out;
        ecm_append_data(block, frames, out);
        EXPECT_EQ(out, data) << c.what;
    }
}

}  // namespace
}  // namespace kivo

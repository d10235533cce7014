#include "line/t38_ecm.h"

#include <gtest/gtest.h>

#include <spandsp.h>

namespace kivo::line {
namespace {

const std::vector<uint8_t> dcs_with_ecm = {0xff, 0x13, 0x83, 0x00, 0x46, 0x78, 0x04};
const std::vector<uint8_t> dcs_without_ecm = {0xff, 0x13, 0x83, 0x00, 0x46, 0x78, 0x00};
const std::vector<uint8_t> cfr = {0xff, 0x13, 0x84};

// Two ECM frames as the program sends them: a whole FCD frame of 256
// octets full of ones (stuffed on the way) and a short RCP.
std::vector<std::vector<uint8_t>> page_frames() {
    std::vector<uint8_t> fcd(4 + 256, 0xff);
    fcd[1] = 0x03;
    fcd[2] = 0x06;
    fcd[3] = 0x00;
    fcd[100] = 0x7e;  // a flag's octet inside the data
    return {fcd, {0xff, 0x03, 0x86}};
}

struct Field {
    int data_type;
    int field_type;
    std::vector<uint8_t> data;
};

// T.38 packets made and read with the engine's own coder.
struct Wire {
    t38_core_state_t* enc = t38_core_init(nullptr, nullptr, nullptr, nullptr, nullptr, keep, this);
    t38_core_state_t* dec = t38_core_init(nullptr, nullptr, read, nullptr, this, nullptr, nullptr);
    std::vector<std::vector<uint8_t>> packets;
    std::vector<Field> fields;
    uint16_t seq = 0;
    Wire() { t38_set_sequence_number_handling(dec, 0); }
    ~Wire() {
        t38_core_free(enc);
        t38_core_free(dec);
    }
    static int keep(t38_core_state_t*, void* user, const uint8_t* p, int n, int) {
        static_cast<Wire*>(user)->packets.emplace_back(p, p + n);
        return 0;
    }
    static int read(t38_core_state_t*, void* user, int data_type, int field_type, const uint8_t* d, int n) {
        static_cast<Wire*>(user)->fields.push_back({data_type, field_type, std::vector<uint8_t>(d, d + n)});
        return 0;
    }
    void decode(const std::vector<uint8_t>& p) {
        t38_core_rx_ifp_packet(dec, p.data(), static_cast<int>(p.size()), seq++);
    }
};

// The program's bits as the engine sends them under +FTM over T.38: image
// data packets of 54 octets, first bit in the most significant place, the
// last one ending the signal.
std::vector<std::vector<uint8_t>> engine_packets(const std::vector<std::vector<uint8_t>>& frames) {
    HdlcBitWriter w;
    hdlc_put_flags(w, 10);
    for (const auto& f : frames) hdlc_put_frame(w, f.data(), f.size());
    hdlc_put_flags(w, 4);
    hdlc_flush_bits(w);
    Wire wire;
    for (std::size_t at = 0; at < w.out.size(); at += 54) {
        std::vector<uint8_t> chunk(w.out.begin() + static_cast<long>(at),
                                   w.out.begin() + static_cast<long>(std::min(at + 54, w.out.size())));
        for (uint8_t& b : chunk) b = bit_reverse8(b);
        bool last = at + 54 >= w.out.size();
        t38_core_send_data(wire.enc, T38_DATA_V17_14400,
                           last ? T38_FIELD_T4_NON_ECM_SIG_END : T38_FIELD_T4_NON_ECM_DATA, chunk.data(),
                           static_cast<int>(chunk.size()), T38_PACKET_CATEGORY_IMAGE_DATA);
    }
    return wire.packets;
}

struct Bridge {
    Wire out;                      // what goes to the far end
    std::vector<Field> to_engine;  // what the engine is given
    EcmOverT38 ecm{[this](const uint8_t* p, std::size_t n, int) { out.packets.emplace_back(p, p + n); },
                   [this](int data_type, int field_type, const uint8_t* d, std::size_t n) {
                       to_engine.push_back({data_type, field_type, std::vector<uint8_t>(d, d + n)});
                   }};
    void start(const std::vector<uint8_t>& dcs) {
        ecm.note_frame(dcs.data(), dcs.size());
        ecm.note_frame(cfr.data(), cfr.size());
    }
};

// Going out, the frames in the program's bits become HDLC fields, whole and
// in order, at the data's own modulation; coming in at the far end's modem
// (this bridge again), those fields become bits in which the program finds
// the same frames, the signal's end last.
TEST(EcmOverT38, CarriesFramesBothWays) {
    const auto frames = page_frames();
    Bridge sender;
    // The training check after the DCS stays image data.
    sender.ecm.note_frame(dcs_with_ecm.data(), dcs_with_ecm.size());
    const auto packets = engine_packets(frames);
    EXPECT_FALSE(sender.ecm.outgoing(packets[0].data(), packets[0].size()));
    sender.ecm.note_frame(cfr.data(), cfr.size());
    ASSERT_TRUE(sender.ecm.active());
    for (const auto& p : packets) EXPECT_TRUE(sender.ecm.outgoing(p.data(), p.size()));
    EXPECT_EQ(sender.ecm.counts().frames_out, 2);

    for (const auto& p : sender.out.packets) sender.out.decode(p);
    const auto& sent = sender.out.fields;
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().field_type, T38_FIELD_HDLC_SIG_END);
    std::vector<std::vector<uint8_t>> found(1);
    for (const Field& f : sent) {
        EXPECT_EQ(f.data_type, T38_DATA_V17_14400);
        EXPECT_LE(f.data.size(), 64u);
        for (uint8_t b : f.data) found.back().push_back(bit_reverse8(b));
        if (f.field_type == T38_FIELD_HDLC_FCS_OK) found.emplace_back();
    }
    found.pop_back();
    EXPECT_EQ(found, frames);

    Bridge receiver;
    receiver.start(dcs_with_ecm);
    for (const Field& f : sent)
        EXPECT_TRUE(receiver.ecm.incoming(f.data_type, f.field_type, f.data.data(), f.data.size(), false));
    ASSERT_FALSE(receiver.to_engine.empty());
    EXPECT_EQ(receiver.to_engine.back().field_type, T38_FIELD_T4_NON_ECM_SIG_END);
    HdlcBitReader reader;
    for (const Field& f : receiver.to_engine) {
        EXPECT_EQ(f.data_type, T38_DATA_V17_14400);
        hdlc_read_bits(reader, f.data.data(), f.data.size());
    }
    EXPECT_EQ(reader.frames, frames);
    EXPECT_EQ(reader.bad_frames, 0);
}

// Frames coming in that cannot be trusted never reach the program: a bad
// check, packets lost inside the frame, a frame whose end was lost (it
// runs into the next), one too long, one not starting as a frame does.
// Control frames at V.21, and everything before ECM is on, go to the
// engine as they are.
TEST(EcmOverT38, KeepsSpoiltFramesFromTheProgram) {
    const std::vector<uint8_t> good = {0xff, 0x03, 0x06, 0x01, 0x55};
    const std::vector<uint8_t> headless = {0x03, 0x06, 0x01, 0x55};
    const std::vector<uint8_t> long_frame(4 + 257, 0xff);
    struct Step {
        std::vector<uint8_t> data;
        int field_type;
        bool missing;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        int kept;
    } cases[] = {
        {"good", {{good, T38_FIELD_HDLC_DATA, false}, {{}, T38_FIELD_HDLC_FCS_OK, false}}, 1},
        {"bad check", {{good, T38_FIELD_HDLC_DATA, false}, {{}, T38_FIELD_HDLC_FCS_BAD, false}}, 0},
        {"lost inside",
         {{good, T38_FIELD_HDLC_DATA, false}, {good, T38_FIELD_HDLC_DATA, true}, {{}, T38_FIELD_HDLC_FCS_OK, false}},
         0},
        {"end lost, next frame joined on",
         {{good, T38_FIELD_HDLC_DATA, false},
          {good, T38_FIELD_HDLC_DATA, true},
          {{}, T38_FIELD_HDLC_FCS_OK, false},
          {good, T38_FIELD_HDLC_DATA, false},
          {{}, T38_FIELD_HDLC_FCS_OK, false}},
         1},
        {"too long", {{long_frame, T38_FIELD_HDLC_DATA, false}, {{}, T38_FIELD_HDLC_FCS_OK, false}}, 0},
        {"no address", {{headless, T38_FIELD_HDLC_DATA, false}, {{}, T38_FIELD_HDLC_FCS_OK, false}}, 0},
        {"last data in the end field", {{good, T38_FIELD_HDLC_FCS_OK_SIG_END, false}}, 1},
    };
    for (const Case& c : cases) {
        Bridge b;
        b.start(dcs_with_ecm);
        for (const Step& s : c.steps) {
            std::vector<uint8_t> wire = s.data;
            for (uint8_t& x : wire) x = bit_reverse8(x);
            b.ecm.incoming(T38_DATA_V17_14400, s.field_type, wire.data(), wire.size(), s.missing);
        }
        b.ecm.incoming(T38_DATA_V17_14400, T38_FIELD_HDLC_SIG_END, nullptr, 0, false);
        HdlcBitReader reader;
        for (const Field& f : b.to_engine) hdlc_read_bits(reader, f.data.data(), f.data.size());
        EXPECT_EQ(static_cast<int>(reader.frames.size()), c.kept) << c.what;
        for (const auto& f : reader.frames) EXPECT_EQ(f, good) << c.what;
    }

    Bridge b;
    b.start(dcs_with_ecm);
    EXPECT_FALSE(b.ecm.incoming(T38_DATA_V21, T38_FIELD_HDLC_DATA, good.data(), good.size(), false));
    b.start(dcs_without_ecm);
    EXPECT_FALSE(b.ecm.active());
    EXPECT_FALSE(b.ecm.incoming(T38_DATA_V17_14400, T38_FIELD_HDLC_DATA, good.data(), good.size(), false));
    const auto packets = engine_packets(page_frames());
    EXPECT_FALSE(b.ecm.outgoing(packets[0].data(), packets[0].size()));
}

}  // namespace
}  // namespace kivo::line

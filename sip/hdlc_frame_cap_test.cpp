/*
 * Checks HdlcFrameCap against the engine's own T.38 code: packets are built by its encoder, run
 * through apply, then fed to its decoder or to a whole fax modem, and what the engine reports is
 * compared with what the cap should leave. Each frame case runs for version 0 and version 2, since
 * version 0 packs fields without data into half an octet and so takes another parse path. Packets
 * cut short must come back untouched.
 */
#include "sip/hdlc_frame_cap.h"

#include <gtest/gtest.h>

#include <spandsp.h>
#include <spandsp/expose.h>

#include <string>

namespace kivo::sip {
namespace {

// IFP packets as the engine's own T.38 encoder makes them, several fields
// to a packet.
struct Encoder {
    // Overwritten by each packet the encoder emits, so fields() returns just the packet it made.
    std::vector<uint8_t> last;
    t38_core_state_t* core;
    explicit Encoder(int version) {
        core = t38_core_init(nullptr, nullptr, nullptr, nullptr, nullptr, capture, this);
        t38_set_t38_version(core, version);
    }
    ~Encoder() { t38_core_free(core); }
    static int capture(t38_core_state_t*, void* user, const uint8_t* buf, int len, int) {
        static_cast<Encoder*>(user)->last.assign(buf, buf + len);
        return 0;
    }
    // All given fields go into one packet; empty data is passed as a null pointer of length 0.
    std::vector<uint8_t> fields(const std::vector<std::pair<int, std::vector<uint8_t>>>& given) {
        std::vector<t38_data_field_t> f;
        for (const auto& [type, data] : given)
            f.push_back({type, data.empty() ? nullptr : data.data(), static_cast<int>(data.size())});
        t38_core_send_data_multi_field(core, T38_DATA_V21, f.data(), static_cast<int>(f.size()),
                                       T38_PACKET_CATEGORY_CONTROL_DATA);
        return last;
    }
};

// What the engine's T.38 decoder hands on: each field's type and length.
struct Decoder {
    // One "type:length " entry per field the decoder hands on, in arrival order.
    std::string seen;
    t38_core_state_t* core;
    explicit Decoder(int version) {
        // Only the data callback records anything; the others return 0 so the decoder goes on.
        core = t38_core_init(
            nullptr, [](t38_core_state_t*, void*, int) { return 0; }, on_data,
            [](t38_core_state_t*, void*, int, int) { return 0; }, this, nullptr, nullptr);
        t38_set_t38_version(core, version);
    }
    ~Decoder() { t38_core_free(core); }
    static int on_data(t38_core_state_t*, void* user, int, int type, const uint8_t*, int len) {
        static_cast<Decoder*>(user)->seen += std::to_string(type) + ":" + std::to_string(len) + " ";
        return 0;
    }
    void take(const std::vector<uint8_t>& ifp, uint16_t seq) {
        t38_core_rx_ifp_packet(core, ifp.data(), static_cast<int>(ifp.size()), seq);
    }
};

const std::vector<uint8_t> none;
std::vector<uint8_t> octets(std::size_t n, uint8_t value = 0x5a) { return std::vector<uint8_t>(n, value); }

struct Case {
    const char* what;
    std::vector<std::vector<std::pair<int, std::vector<uint8_t>>>> packets;
    const char* engine_sees;  // field type:length, in order
};

TEST(HdlcFrameCap, FramesTheModemCannotTakeEndEarlyAsBad) {
    // Traces with max_weight 248: 260 octets keep 248 and turn type 3, and the frame's later end
    // (2) says bad too (3); 200 then 100 keep 48 of the second field (200+48=248), so the end 4
    // becomes 5; 200 DLEs weigh 2 each, so 124 are kept; 240 plus 20 in the end field keep 8, and
    // the end turns from 2 to 3.
    const Case cases[] = {
        {"a control frame passes as it is",
         {{{T38_FIELD_HDLC_DATA, octets(20)}}, {{T38_FIELD_HDLC_FCS_OK_SIG_END, none}}},
         "0:20 4:0 "},
        {"an ECM frame of 260 octets is cut and its end says bad",
         {{{T38_FIELD_HDLC_DATA, octets(260)}},
          {{T38_FIELD_HDLC_FCS_OK, none}},
          {{T38_FIELD_HDLC_DATA, octets(8)}},
          {{T38_FIELD_HDLC_FCS_OK, none}}},
         "3:248 3:0 0:8 2:0 "},
        {"a frame over several packets is counted across them",
         {{{T38_FIELD_HDLC_DATA, octets(200)}},
          {{T38_FIELD_HDLC_DATA, octets(100)}},
          {{T38_FIELD_HDLC_DATA, octets(10)}, {T38_FIELD_HDLC_FCS_OK_SIG_END, none}}},
         "0:200 3:48 0:10 5:0 "},
        {"DLE octets count twice",
         {{{T38_FIELD_HDLC_DATA, octets(200, 0x08)}, {T38_FIELD_HDLC_FCS_OK, none}}},
         "3:124 3:0 "},
        {"data in the end field counts too",
         {{{T38_FIELD_HDLC_DATA, octets(240)}, {T38_FIELD_HDLC_FCS_OK, octets(20)}}},
         "0:240 3:8 "},
        {"non-ECM image data is not HDLC", {{{T38_FIELD_T4_NON_ECM_DATA, octets(300)}}}, "6:300 "},
    };
    for (const Case& c : cases)
        for (int version : {0, 2}) {
            SCOPED_TRACE(std::string(c.what) + ", version " + std::to_string(version));
            Encoder enc(version);
            Decoder dec(version);
            HdlcFrameCap cap;
            // A fresh cap per case and version, because its weight and cut state carry over from
            // packet to packet.
            uint16_t seq = 0;
            for (const auto& fields : c.packets) {
                std::vector<uint8_t> ifp = enc.fields(fields);
                // The return value is not checked; only what the decoder then sees is.
                cap.apply(ifp, version);
                dec.take(ifp, seq++);
            }
            EXPECT_EQ(dec.seen, c.engine_sees);
        }
}

TEST(HdlcFrameCap, PacketsThatDoNotParseAreLeftAlone) {
    Encoder enc(2);
    // One field of 300 octets; every prefix tried below is too short for read_fields to parse.
    const std::vector<uint8_t> whole = enc.fields({{T38_FIELD_HDLC_DATA, octets(300)}});
    // Empty, the first octet alone, a cut inside the field's header, and the whole packet less its
    // last octet.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3}, whole.size() - 1}) {
        std::vector<uint8_t> ifp(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        const std::vector<uint8_t> given = ifp;
        HdlcFrameCap cap;
        EXPECT_FALSE(cap.apply(ifp, 2));
        EXPECT_EQ(ifp, given);
    }
}

// The fax modem itself, in T.38 mode, takes every frame a far end sends
// once they went through the cap (without it, a frame of 260 octets
// overruns its buffers and the process is aborted).
TEST(HdlcFrameCap, TheModemTakesLongFrames) {
    t31_state_t* modem = t31_init(
        nullptr, [](at_state_t*, void*, const uint8_t*, size_t) { return 0; }, nullptr,
        [](t31_state_t*, void*, int, const char*) { return 0; }, nullptr,
        [](t38_core_state_t*, void*, const uint8_t*, int, int) { return 0; }, nullptr);
    ASSERT_NE(modem, nullptr);
    t31_set_mode(modem, 1);
    t38_set_t38_version(t31_get_t38_core_state(modem), 2);
    Encoder enc(2);
    HdlcFrameCap cap;
    uint16_t seq = 0;
    for (int frame = 0; frame < 4; ++frame) {
        // Each frame is 260 DLEs with its end in the same packet; the cap keeps 124 of them and
        // marks the end bad, and a new frame starts at every packet.
        std::vector<uint8_t> ifp =
            enc.fields({{T38_FIELD_HDLC_DATA, octets(260, 0x08)}, {T38_FIELD_HDLC_FCS_OK, none}});
        cap.apply(ifp, 2);
        t38_core_rx_ifp_packet(t31_get_t38_core_state(modem), ifp.data(), static_cast<int>(ifp.size()), seq++);
    }
    // t31_free leaves the receive queue allocated.
    queue_free(modem->rx_queue);
    modem->rx_queue = nullptr;
    t31_free(modem);
}

}  // namespace
}  // namespace kivo::sip

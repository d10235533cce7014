/*
 * Checks mirror_non_ecm_image_data against packets made by the engine's own T.38 encoder. The
 * first test encodes each data and field type for versions 0 and 2 and mirrors the packet in
 * place. An image packet must then equal the encoder's packet for the bit-reversed image, and an
 * HDLC packet must stay as sent. The second test feeds the function packets that do not parse, and
 * each must come back false and unchanged.
 */
#include "sip/ifp_image_order.h"

#include <gtest/gtest.h>

#include <spandsp.h>

namespace kivo::sip {
namespace {

// IFP packets as the engine's own T.38 encoder makes them.
struct Encoder {
    // The packet that capture() stored last; data() returns it after t38_core_send_data, so it
    // holds the packet just sent.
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
    std::vector<uint8_t> data(int data_type, int field_type, const std::vector<uint8_t>& field) {
        t38_core_send_data(core, data_type, field_type, field.data(), static_cast<int>(field.size()),
                           T38_PACKET_CATEGORY_IMAGE_DATA);
        return last;
    }
};

// Reverses each octet bit by bit, apart from the masks the code under test uses: 0x01 becomes
// 0x80, 0x0f becomes 0xf0, and 0x3c stays 0x3c.
std::vector<uint8_t> mirrored(std::vector<uint8_t> v) {
    for (uint8_t& b : v) {
        uint8_t m = 0;
        for (int i = 0; i < 8; ++i) m |= static_cast<uint8_t>(((b >> i) & 1) << (7 - i));
        b = m;
    }
    return v;
}

TEST(IfpImageOrder, MirrorsNonEcmImageDataOnly) {
    const std::vector<uint8_t> image = {0x01, 0x80, 0x10, 0x3c, 0x00, 0xff, 0x0f};
    struct Case {
        int data_type, field_type;
        bool image;
    };
    const Case cases[] = {
        {T38_DATA_V17_14400, T38_FIELD_T4_NON_ECM_DATA, true},
        {T38_DATA_V29_9600, T38_FIELD_T4_NON_ECM_SIG_END, true},
        {T38_DATA_V21, T38_FIELD_HDLC_DATA, false},
        {T38_DATA_V17_14400, T38_FIELD_HDLC_DATA, false},
        {T38_DATA_V33_14400, T38_FIELD_T4_NON_ECM_DATA, true},  // a later data type: two octets
    };
    for (int version : {0, 2}) {
        Encoder e(version);
        for (const Case& c : cases) {
            if (version == 0 && c.data_type > T38_DATA_V17_14400) continue;  // not in the first version
            SCOPED_TRACE(testing::Message() << "version " << version << ", field " << c.field_type);
            std::vector<uint8_t> packet = e.data(c.data_type, c.field_type, image);
            ASSERT_FALSE(packet.empty());
            const std::vector<uint8_t> sent = packet;
            EXPECT_EQ(mirror_non_ecm_image_data(packet, version), c.image);
            // Comparing with a fresh encoding of the mirrored image shows that the headers and the
            // length octets were left alone.
            EXPECT_EQ(packet, c.image ? e.data(c.data_type, c.field_type, mirrored(image)) : sent);
        }
    }
}

TEST(IfpImageOrder, LeavesPacketsThatDoNotParseAlone) {
    Encoder e(0);
    const std::vector<uint8_t> good = e.data(T38_DATA_V17_14400, T38_FIELD_T4_NON_ECM_DATA, {1, 2, 3});
    e.data(T38_DATA_V17_14400, T38_FIELD_T4_NON_ECM_DATA, {1, 2, 3});
    // Every prefix from empty up to one octet short must fail to parse.
    for (std::size_t n = 0; n < good.size(); ++n) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(n));
        const std::vector<uint8_t> before = cut;
        EXPECT_FALSE(mirror_non_ecm_image_data(cut, 0)) << n << " octets";
        EXPECT_EQ(cut, before);
    }
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    EXPECT_FALSE(mirror_non_ecm_image_data(longer, 0));
    // Bit 0x80 is clear, so the first check takes this as an indicator.
    std::vector<uint8_t> indicator = {0x06};
    EXPECT_FALSE(mirror_non_ecm_image_data(indicator, 0));
}

}  // namespace
}  // namespace kivo::sip

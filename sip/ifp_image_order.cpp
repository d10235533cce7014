#include "sip/ifp_image_order.h"

namespace kivo::sip {

namespace {

// T.38's field types for non-ECM image data.
constexpr int field_t4_non_ecm_data = 6;
constexpr int field_t4_non_ecm_sig_end = 7;

uint8_t mirror(uint8_t b) {
    b = static_cast<uint8_t>((b & 0xf0) >> 4 | (b & 0x0f) << 4);
    b = static_cast<uint8_t>((b & 0xcc) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xaa) >> 1 | (b & 0x55) << 1);
}

}  // namespace

// An IFP packet in aligned PER: one octet (two for the later data types)
// of "data field present", "data, not an indicator" and the data type;
// then the field count; then per field one octet (two for the later
// field types) of "field data present" and the type, and when present a
// 16-bit length less one and the data.
bool mirror_non_ecm_image_data(std::vector<uint8_t>& ifp, int version) {
    if (ifp.empty() || (ifp[0] & 0x40) == 0 || (ifp[0] & 0x80) == 0) return false;  // indicator, or no fields
    std::size_t pos = (ifp[0] & 0x20) != 0 ? 2 : 1;
    if (pos >= ifp.size()) return false;
    std::size_t count = ifp[pos++];
    if ((count & 0x80) != 0) return false;  // more fields than any packet of this kind holds
    struct Span {
        std::size_t from, size;
    };
    std::vector<Span> image;
    for (std::size_t i = 0; i < count; ++i) {
        if (pos >= ifp.size()) return false;
        const uint8_t head = ifp[pos];
        const bool present = (head & 0x80) != 0;
        int type = -1;
        if (version == 0) {
            type = (head >> 4) & 0x07;
            pos += 1;
        } else if ((head & 0x40) != 0) {
            pos += 2;  // a later field type: no image data
        } else {
            type = (head >> 3) & 0x07;
            pos += 1;
        }
        if (!present) continue;
        if (pos + 2 > ifp.size()) return false;
        const std::size_t size = ((std::size_t{ifp[pos]} << 8) | ifp[pos + 1]) + 1;
        pos += 2;
        if (size > ifp.size() - pos) return false;
        if (type == field_t4_non_ecm_data || type == field_t4_non_ecm_sig_end) image.push_back({pos, size});
        pos += size;
    }
    if (pos != ifp.size()) return false;
    for (const Span& s : image)
        for (std::size_t i = s.from; i < s.from + s.size; ++i) ifp[i] = mirror(ifp[i]);
    return !image.empty();
}

}  // namespace kivo::sip

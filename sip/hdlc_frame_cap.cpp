#include "sip/hdlc_frame_cap.h"

#include <algorithm>

namespace kivo::sip {

namespace {

// T.38's field types for HDLC data.
constexpr int field_hdlc_data = 0;
constexpr int field_hdlc_sig_end = 1;
constexpr int field_hdlc_fcs_bad_sig_end = 5;
constexpr int field_hdlc_fcs_bad = 3;

// The engine reverses each octet's bits on the way in; this is a DLE then.
constexpr uint8_t dle_on_the_line = 0x08;

std::size_t weight_of(uint8_t octet) { return octet == dle_on_the_line ? 2 : 1; }

struct Field {
    std::size_t head;  // octet holding the field's type
    int type_shift;    // where the type's lowest bit lies in it
    int type;          // -1: a later field type, not HDLC
    std::size_t data;  // first octet of the data
    std::size_t size;  // octets of data, 0 when none
};

// The fields of a data packet, as the engine reads them (aligned PER,
// where version 0 packs a field without data into half an octet); false
// when the packet is an indicator or does not parse.
bool read_fields(const std::vector<uint8_t>& ifp, int version, std::vector<Field>& fields) {
    if (ifp.empty() || (ifp[0] & 0x40) == 0 || (ifp[0] & 0x80) == 0) return false;
    std::size_t pos = (ifp[0] & 0x20) != 0 ? 2 : 1;
    if (pos >= ifp.size()) return false;
    const std::size_t count = ifp[pos++];
    bool other_half = false;
    for (std::size_t i = 0; i < count; ++i) {
        if (pos >= ifp.size()) return false;
        Field f{pos, 0, -1, 0, 0};
        bool present = false;
        if (version == 0) {
            if (other_half) {
                present = (ifp[pos] & 0x08) != 0;
                f.type = ifp[pos] & 0x07;
                ++pos;
                other_half = false;
            } else {
                present = (ifp[pos] & 0x80) != 0;
                f.type = (ifp[pos] >> 4) & 0x07;
                f.type_shift = 4;
                if (present)
                    ++pos;
                else
                    other_half = true;
            }
        } else {
            present = (ifp[pos] & 0x80) != 0;
            if ((ifp[pos] & 0x40) != 0) {
                pos += 2;
            } else {
                f.type = (ifp[pos] >> 3) & 0x07;
                f.type_shift = 3;
                ++pos;
            }
        }
        if (present) {
            if (pos + 2 > ifp.size()) return false;
            f.size = ((std::size_t{ifp[pos]} << 8) | ifp[pos + 1]) + 1;
            f.data = pos + 2;
            pos += f.size + 2;
        }
        if (pos > ifp.size()) return false;
        fields.push_back(f);
    }
    if (other_half) ++pos;
    return pos <= ifp.size();
}

}  // namespace

bool HdlcFrameCap::apply(std::vector<uint8_t>& ifp, int version) {
    std::vector<Field> fields;
    if (!read_fields(ifp, version, fields)) return false;
    struct Cut {
        std::size_t data, size, kept;
    };
    std::vector<Cut> cuts;
    bool changed = false;
    for (const Field& f : fields) {
        if (f.type < field_hdlc_data || f.type > field_hdlc_fcs_bad_sig_end || f.type == field_hdlc_sig_end)
            continue;  // not HDLC data, or data the engine drops
        const bool ends_frame = f.type != field_hdlc_data;
        std::size_t kept = 0;
        std::size_t w = weight_;
        while (kept < f.size && w + weight_of(ifp[f.data + kept]) <= max_weight) w += weight_of(ifp[f.data + kept++]);
        const bool cut = kept < f.size;
        if (cut) {
            // One octet at least (a length cannot say none): the limit
            // leaves room for it.
            kept = std::max<std::size_t>(kept, 1);
            cuts.push_back({f.data, f.size, kept});
        }
        if (cut || (ends_frame && too_long_)) {
            // Data ends the frame as bad; an end says bad.
            const int bad = ends_frame ? (f.type | 1) : field_hdlc_fcs_bad;
            ifp[f.head] = static_cast<uint8_t>(ifp[f.head] | ((bad & ~f.type) << f.type_shift));
            changed = true;
        }
        if (ends_frame) {
            weight_ = 0;
            too_long_ = false;
        } else if (cut) {
            weight_ = 0;
            too_long_ = true;
        } else {
            weight_ = w;
        }
    }
    // Cut from the end, so that earlier positions hold.
    for (auto c = cuts.rbegin(); c != cuts.rend(); ++c) {
        ifp[c->data - 2] = static_cast<uint8_t>((c->kept - 1) >> 8);
        ifp[c->data - 1] = static_cast<uint8_t>(c->kept - 1);
        ifp.erase(ifp.begin() + static_cast<std::ptrdiff_t>(c->data + c->kept),
                  ifp.begin() + static_cast<std::ptrdiff_t>(c->data + c->size));
    }
    return changed;
}

}  // namespace kivo::sip

#include "line/t38_ecm.h"

#include <algorithm>
#include <utility>

#include <spandsp.h>

namespace kivo::line {

namespace {

// HDLC data fields going out carry at most this many octets, as the engine
// sends image data at 14400 bit/s in packets of 30 ms; a frame of 256
// octets goes as a few packets, which keeps them within any datagram a
// far end may ask for, with room for redundancy.
constexpr std::size_t field_octets = 64;
// Flags before the first frame of a signal coming in, as a modem on a line
// has them before the program's CONNECT.
constexpr int preamble_flags = 4;
// An ECM frame: address, control, FCF, block and frame numbers, 256 octets.
constexpr std::size_t largest_frame = 4 + 256;
constexpr uint8_t address = 0xff;
// The capabilities' fourth octet holds ECM (bit 27) in a DCS.
constexpr std::size_t ecm_octet = 3 + 3;
constexpr uint8_t ecm_bit = 0x04;

bool high_speed(int data_type) { return data_type > T38_DATA_V21; }

bool is_image_data(int field_type) {
    return field_type == T38_FIELD_T4_NON_ECM_DATA || field_type == T38_FIELD_T4_NON_ECM_SIG_END;
}

bool is_hdlc(int field_type) {
    switch (field_type) {
    case T38_FIELD_HDLC_DATA:
    case T38_FIELD_HDLC_SIG_END:
    case T38_FIELD_HDLC_FCS_OK:
    case T38_FIELD_HDLC_FCS_BAD:
    case T38_FIELD_HDLC_FCS_OK_SIG_END:
    case T38_FIELD_HDLC_FCS_BAD_SIG_END: return true;
    default: return false;
    }
}

// T.38 carries each octet first bit in the most significant place; frames
// and a Class 1 program's bits have it in the least.
void mirror_into(std::vector<uint8_t>& out, const uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) out.push_back(bit_reverse8(data[i]));
}

}  // namespace

EcmOverT38::EcmOverT38(SendPacket send, ToEngine to_engine) : send_(std::move(send)), to_engine_(std::move(to_engine)) {
    decoder_ = t38_core_init(nullptr, decoded_indicator, decoded_data, nullptr, this, nullptr, nullptr);
    // The engine's packets are numbered here, one after the other: no
    // repeats and no gaps to look for.
    t38_set_sequence_number_handling(decoder_, 0);
    encoder_ = t38_core_init(nullptr, nullptr, nullptr, nullptr, nullptr, encoded, this);
    // The end of a signal matters most, as the engine has it: it goes three
    // times, the page data once (redundancy in the datagrams guards it).
    t38_set_redundancy_control(encoder_, T38_PACKET_CATEGORY_IMAGE_DATA, 1);
    t38_set_redundancy_control(encoder_, T38_PACKET_CATEGORY_IMAGE_DATA_END, 3);
}

EcmOverT38::~EcmOverT38() {
    t38_core_free(decoder_);
    t38_core_free(encoder_);
}

void EcmOverT38::reset() {
    state_ = State::off;
    reading_ = false;
    writing_ = false;
    frame_.clear();
    frame_spoilt_ = false;
    fields_.clear();
}

void EcmOverT38::set_t38_version(int version) {
    t38_set_t38_version(decoder_, version);
    t38_set_t38_version(encoder_, version);
}

void EcmOverT38::note_frame(const uint8_t* frame, std::size_t len) {
    if (len < 3) return;
    uint8_t fcf = frame[2] & 0xfe;
    if (fcf == T30_DCS) {
        // A new DCS trains again: its TCF goes as image data.
        state_ = len > ecm_octet && (frame[ecm_octet] & ecm_bit) != 0 ? State::armed : State::off;
        reading_ = false;
        writing_ = false;
        frame_.clear();
    } else if (fcf == T30_CFR && state_ == State::armed) {
        state_ = State::active;
    }
}

int EcmOverT38::decoded_data(t38_core_state_s*, void* user, int data_type, int field_type, const uint8_t* data,
                             int len) {
    auto* self = static_cast<EcmOverT38*>(user);
    self->fields_.push_back({data_type, field_type, std::vector<uint8_t>(data, data + std::max(len, 0))});
    return 0;
}

// A new signal (training, or its end) begins a new run of frames.
int EcmOverT38::decoded_indicator(t38_core_state_s*, void* user, int) {
    static_cast<EcmOverT38*>(user)->reading_ = false;
    return 0;
}

int EcmOverT38::encoded(t38_core_state_s*, void* user, const uint8_t* packet, int size, int count) {
    if (size > 0) static_cast<EcmOverT38*>(user)->send_(packet, static_cast<std::size_t>(size), count);
    return 0;
}

bool EcmOverT38::outgoing(const uint8_t* packet, std::size_t size) {
    if (state_ != State::active) return false;
    fields_.clear();
    t38_core_rx_ifp_packet(decoder_, packet, static_cast<int>(size), decoder_seq_++);
    bool image = std::any_of(fields_.begin(), fields_.end(),
                             [](const Field& f) { return high_speed(f.data_type) && is_image_data(f.field_type); });
    if (!image) return false;
    std::vector<uint8_t> bits;
    for (const Field& f : fields_) {
        if (!is_image_data(f.field_type)) continue;
        if (!reading_) {
            reader_ = HdlcBitReader(largest_frame + 2);
            reading_ = true;
        }
        bits.clear();
        mirror_into(bits, f.data.data(), f.data.size());
        hdlc_read_bits(reader_, bits.data(), bits.size());
        send_frames_found(f.data_type);
        if (f.field_type == T38_FIELD_T4_NON_ECM_SIG_END) {
            send_field(f.data_type, T38_FIELD_HDLC_SIG_END, nullptr, 0, T38_PACKET_CATEGORY_IMAGE_DATA_END);
            reading_ = false;
        }
    }
    return true;
}

void EcmOverT38::send_frames_found(int data_type) {
    std::vector<uint8_t> wire;
    for (const auto& frame : reader_.frames) {
        wire.clear();
        mirror_into(wire, frame.data(), frame.size());
        for (std::size_t at = 0; at < wire.size(); at += field_octets)
            send_field(data_type, T38_FIELD_HDLC_DATA, wire.data() + at, std::min(field_octets, wire.size() - at),
                       T38_PACKET_CATEGORY_IMAGE_DATA);
        send_field(data_type, T38_FIELD_HDLC_FCS_OK, nullptr, 0, T38_PACKET_CATEGORY_IMAGE_DATA);
        ++counts_.frames_out;
    }
    reader_.frames.clear();
}

void EcmOverT38::send_field(int data_type, int field_type, const uint8_t* data, std::size_t size, int category) {
    t38_core_send_data(encoder_, data_type, field_type, data, static_cast<int>(size), category);
}

bool EcmOverT38::incoming(int data_type, int field_type, const uint8_t* data, std::size_t size, bool data_missing) {
    if (state_ != State::active || !high_speed(data_type) || !is_hdlc(field_type)) return false;
    if (!writing_) {
        writer_ = HdlcBitWriter{};
        hdlc_put_flags(writer_, preamble_flags);
        writing_ = true;
        frame_.clear();
        frame_spoilt_ = false;
    }
    // Lost packets spoil the frame under way, and a frame whose end was
    // lost runs into the next, which is spoilt with it: neither may reach
    // the program with a check sequence made for it here.
    if (data_missing) frame_spoilt_ = true;
    if (size > 0) {
        if (frame_.size() + size > largest_frame) frame_spoilt_ = true;
        if (!frame_spoilt_) mirror_into(frame_, data, size);
    }
    bool ends_signal = field_type == T38_FIELD_HDLC_SIG_END || field_type == T38_FIELD_HDLC_FCS_OK_SIG_END ||
                       field_type == T38_FIELD_HDLC_FCS_BAD_SIG_END;
    bool ends_frame = field_type != T38_FIELD_HDLC_DATA;
    if (ends_frame) {
        bool good = (field_type == T38_FIELD_HDLC_FCS_OK || field_type == T38_FIELD_HDLC_FCS_OK_SIG_END) &&
                    !frame_spoilt_ && frame_.size() >= 3 && frame_[0] == address;
        if (good) {
            hdlc_put_frame(writer_, frame_.data(), frame_.size());
            ++counts_.frames_in;
        } else if (!frame_.empty() || frame_spoilt_) {
            ++counts_.frames_dropped;
        }
        frame_.clear();
        frame_spoilt_ = false;
    }
    hand_on_bits(data_type, ends_signal ? T38_FIELD_T4_NON_ECM_SIG_END : T38_FIELD_T4_NON_ECM_DATA);
    if (ends_signal) writing_ = false;
    return true;
}

void EcmOverT38::hand_on_bits(int data_type, int field_type) {
    if (field_type == T38_FIELD_T4_NON_ECM_SIG_END) {
        hdlc_put_flags(writer_, 1);
        hdlc_flush_bits(writer_);
    } else if (writer_.out.empty()) {
        return;
    }
    to_engine_(data_type, field_type, writer_.out.data(), writer_.out.size());
    writer_.out.clear();
}

}  // namespace kivo::line

// Error correction over T.38, for a fax modem engine that carries a Class 1
// program's high-speed data over T.38 only as plain image data.
//
// Under ECM the program frames its page data itself (flags, bit stuffing,
// the check sequence) and moves the bits with +FTM and +FRM, as it does
// through a modem on a line. Over T.38 the far end expects those frames as
// HDLC data fields, each closed with its check's verdict, and sends its
// own that way. The engine (spandsp 0.0.6) has no such translation: the
// program's frames would reach the far end as image data it cannot take,
// and the far end's frames would never reach the program. Once a DCS has
// chosen ECM and the CFR has confirmed the training, this does it:
//  - going out, the image data the engine sends is read for HDLC frames,
//    which go to the far end as HDLC fields instead, at the pace the
//    engine sends the data;
//  - coming in, HDLC fields at a high-speed data type are framed again
//    into bits and handed to the engine as image data, which the program
//    reads under +FRM as it would from a line.
// The training check (TCF) between DCS and CFR stays image data, as T.38
// has it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "modem/hdlc_bits.h"

struct t38_core_state_s;

namespace kivo::line {

class EcmOverT38 {
public:
    // Where packets for the far end go (an IFP packet, and how many times
    // to send it), and where image data fields for the engine go.
    using SendPacket = std::function<void(const uint8_t* packet, std::size_t size, int count)>;
    using ToEngine = std::function<void(int data_type, int field_type, const uint8_t* data, std::size_t size)>;

    EcmOverT38(SendPacket send, ToEngine to_engine);
    ~EcmOverT38();
    EcmOverT38(const EcmOverT38&) = delete;
    EcmOverT38& operator=(const EcmOverT38&) = delete;

    // A new call: no ECM until a DCS chooses it.
    void reset();
    // The T.38 version the packets are encoded in (as the far end agreed).
    void set_t38_version(int version);

    // A control frame (address, control, FCF, ...) sent or received: a DCS
    // arms or disarms ECM, a CFR after an arming DCS starts the
    // translation.
    void note_frame(const uint8_t* frame, std::size_t len);
    bool active() const { return state_ == State::active; }

    // A packet the engine sends. Returns false when it goes out as it is;
    // true when it carried image data that was taken in here (frames found
    // in it go out as HDLC fields).
    bool outgoing(const uint8_t* packet, std::size_t size);

    // A data field received. Returns false when the engine is to take it as
    // it is; true when it was taken here (an HDLC field of the page data,
    // handed on to the engine as image data). `data_missing` tells that
    // packets were lost since the frame began, so it cannot be trusted.
    bool incoming(int data_type, int field_type, const uint8_t* data, std::size_t size, bool data_missing);

    struct Counts {
        int frames_out = 0;      // frames found in the program's data, sent as HDLC
        int frames_in = 0;       // frames received whole and handed on
        int frames_dropped = 0;  // received frames with a bad check or lost parts
    };
    const Counts& counts() const { return counts_; }

private:
    enum class State { off, armed, active };

    static int decoded_data(t38_core_state_s*, void* user, int data_type, int field_type, const uint8_t* data, int len);
    static int decoded_indicator(t38_core_state_s*, void* user, int indicator);
    static int encoded(t38_core_state_s*, void* user, const uint8_t* packet, int size, int count);
    void send_frames_found(int data_type);
    void send_field(int data_type, int field_type, const uint8_t* data, std::size_t size, int category);
    void hand_on_bits(int data_type, int field_type);

    SendPacket send_;
    ToEngine to_engine_;
    State state_ = State::off;
    t38_core_state_s* decoder_ = nullptr;
    t38_core_state_s* encoder_ = nullptr;
    uint16_t decoder_seq_ = 0;

    // Going out: the fields of the packet being decoded, and the frames in
    // the program's bits since the signal began.
    struct Field {
        int data_type;
        int field_type;
        std::vector<uint8_t> data;
    };
    std::vector<Field> fields_;
    HdlcBitReader reader_{4 + 256 + 2};
    bool reading_ = false;

    // Coming in: the frame being received, and the bits for the engine.
    std::vector<uint8_t> frame_;
    bool frame_spoilt_ = false;
    HdlcBitWriter writer_;
    bool writing_ = false;

    Counts counts_;
};

}  // namespace kivo::line

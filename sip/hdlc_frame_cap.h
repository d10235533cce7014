// HDLC frames received over T.38 kept within what this system's fax modem
// engine (spandsp 0.0.6) can hand to the program.
//
// The engine gathers a frame's HDLC data from T.38 packets (up to 260
// octets) and, at the frame's end, copies it with its two check octets into
// buffers of 256 octets without checking the length, the second time with
// every DLE octet doubled. A far end that sends a longer frame (any ECM
// image frame is one) overruns them, and the whole line goes down. A frame
// is therefore ended early, as a bad frame, once it reaches the most those
// buffers hold: the program hears a frame with errors and the call goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivo::sip {

class HdlcFrameCap {
public:
    // The most a frame may weigh on its way to the program: an octet
    // counts once, a DLE octet twice; 256 less the DLE ETX that end it
    // and the two check octets (DLE at worst).
    static constexpr std::size_t max_weight = 248;

    // Rewrites the IFP packet, encoded for T.38 version `version` (0 packs
    // a field without data into half an octet), so that no frame it
    // carries, counted on from the frames before, weighs more: an HDLC
    // data field that would is cut and ends its frame as a bad one, and
    // every further end of that frame says bad. A packet that does not
    // parse is left as it is (the engine refuses it whole). Returns
    // whether the packet was changed.
    bool apply(std::vector<uint8_t>& ifp, int version);

private:
    std::size_t weight_ = 0;  // of the frame the engine is gathering
    bool too_long_ = false;   // the frame now coming in was cut
};

}  // namespace kivo::sip

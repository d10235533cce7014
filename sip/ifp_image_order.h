// The bit order of non-ECM image data in T.38 packets, as this system's
// fax modem engine (spandsp 0.0.6) needs it on the way in.
//
// On the line a T.38 packet carries image data first bit in the most
// significant place; a Class 1 program reads it first bit in the least
// significant place. The engine turns the order round when it sends, but
// on receiving hands non-ECM image data to the program as it came, so
// every page arrives with each octet mirrored and is refused. Turning the
// octets round before the engine sees them gives the program the right
// order. HDLC data (frames, ECM) is not touched: the engine handles it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivo::sip {

// Mirrors the octets of every non-ECM image data field (t4-non-ecm-data,
// t4-non-ecm-sig-end) in an IFP packet, encoded for T.38 version
// `version` (0 has a field type one bit wider). A packet that does not
// parse to its end is left as it is, for the engine to refuse. Returns
// whether anything was changed.
bool mirror_non_ecm_image_data(std::vector<uint8_t>& ifp, int version);

}  // namespace kivo::sip

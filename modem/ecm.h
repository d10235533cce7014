// Error correction blocks: page data cut into numbered FCD frames of 256
// (or 64) octets, up to 256 frames a block, sent as one high-speed
// transmission closed by RCP frames; the receiver keeps the frames whose
// check is right and asks for the others with a 256-bit frame map (PPR).
// Sender and receiver share the layout and the map; the bits on the line
// come from hdlc_bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "modem/hdlc_bits.h"

namespace kivo {

inline constexpr int ecm_block_frames = 256;  // frames a block holds at most
inline constexpr int ecm_frame_octets = 256;  // page data octets of a frame
inline constexpr int ecm_small_frame_octets = 64;
inline constexpr int ecm_rcp_frames = 3;  // RCP is repeated, so that one arrives
// Flags before a block's first frame: about 0.2 s at 14400 bit/s, time for
// the receiver's modem to settle after its training.
inline constexpr int ecm_opening_flags = 360;
inline constexpr int ecm_closing_flags = 8;

// One bit per frame of a block: frame n is bit n % 8 of octet n / 8, the
// layout of the PPR's FIF.
using EcmFrameMap = std::array<std::uint8_t, ecm_block_frames / 8>;

inline bool ecm_map_has(const EcmFrameMap& map, int frame) {
    return (map[static_cast<std::size_t>(frame / 8)] >> (frame % 8) & 1) != 0;
}
inline void ecm_map_set(EcmFrameMap& map, int frame) {
    map[static_cast<std::size_t>(frame / 8)] =
        static_cast<std::uint8_t>(map[static_cast<std::size_t>(frame / 8)] | 1u << (frame % 8));
}
// A map of the first `frames` frames.
EcmFrameMap ecm_map_first(int frames);
// Frames marked among the first `frames`.
int ecm_map_count(const EcmFrameMap& map, int frames);

// Frames needed for `octets` of page data (the last may be short; at
// least one).
int ecm_frames_for(std::size_t octets, int frame_octets);

// The bits of one block's transmission: opening flags, the frames of
// `data` (the block's page data, cut into frames of `frame_octets`) that
// `which` marks, three RCP frames, closing flags; whole octets, first bit
// in bit 0.
std::vector<std::uint8_t> ecm_block_bits(const std::uint8_t* data, std::size_t size, int frame_octets,
                                         const EcmFrameMap& which);

// A block as the receiver gathers it, over the first transmission and the
// re-sends its PPRs ask for.
struct EcmBlock {
    std::array<std::vector<std::uint8_t>, ecm_block_frames> frames;  // page data of each good frame
    EcmFrameMap have{};
    bool rcp_seen = false;  // the last transmission reached its end
};

// Empties the block for the next one.
void ecm_block_clear(EcmBlock& block);
// Takes the good FCD frames and RCP from the frames a bit reader found
// (and empties its list). Returns the number of FCD frames taken.
int ecm_take_frames(EcmBlock& block, HdlcBitReader& reader);
// The frames among the first `frames` that are still missing.
EcmFrameMap ecm_missing(const EcmBlock& block, int frames);
// The block's page data: its first `frames` frames in order (missing ones
// left out).
void ecm_append_data(const EcmBlock& block, int frames, std::vector<std::uint8_t>& out);

}  // namespace kivo

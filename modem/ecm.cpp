/*
 * Cuts a page's data into numbered FCD frames for one error-correction block and writes that
 * block's bits for the line. On the receiving side it gathers FCD frames and RCP from a bit reader
 * into an EcmBlock. It then derives the map of frames still missing for a PPR and appends the
 * gathered data in frame order. Every loop over frame numbers stops at ecm_block_frames, the size
 * of the map and of the block's frame array.
 */
#include "modem/ecm.h"

#include <algorithm>

#include "modem/hdlc.h"

namespace kivo {

namespace {

// An FCD frame shorter than this carries no frame number and is not taken.
constexpr std::size_t fcd_header = 4;  // address, control, FCF, frame number

}  // namespace

EcmFrameMap ecm_map_first(int frames) {
    EcmFrameMap map{};
    for (int n = 0; n < std::min(frames, ecm_block_frames); ++n) ecm_map_set(map, n);
    return map;
}

int ecm_map_count(const EcmFrameMap& map, int frames) {
    int count = 0;
    for (int n = 0; n < std::min(frames, ecm_block_frames); ++n) count += ecm_map_has(map, n) ? 1 : 0;
    return count;
}

int ecm_frames_for(std::size_t octets, int frame_octets) {
    const auto per = static_cast<std::size_t>(frame_octets);
    // Rounds up: 600 octets in frames of 256 gives (600 + 255) / 256 = 3; zero octets still gives
    // one frame.
    return std::max(1, static_cast<int>((octets + per - 1) / per));
}

std::vector<std::uint8_t> ecm_block_bits(const std::uint8_t* data, std::size_t size, int frame_octets,
                                         const EcmFrameMap& which) {
    HdlcBitWriter w;
    w.out.reserve(size + size / 16 + 1024);
    hdlc_put_flags(w, ecm_opening_flags);
    // Data past the block's 256th frame is not sent.
    const int frames = std::min(ecm_frames_for(size, frame_octets), ecm_block_frames);
    std::vector<std::uint8_t> frame;
    for (int n = 0; n < frames; ++n) {
        if (!ecm_map_has(which, n)) continue;
        const std::size_t from = static_cast<std::size_t>(n) * static_cast<std::size_t>(frame_octets);
        // The last frame may be short: for 600 octets, frame 2 starts at 512 and carries 88.
        const std::size_t length = std::min(static_cast<std::size_t>(frame_octets), size - std::min(size, from));
        frame.assign({hdlc_address, hdlc_control_more, fcf_octet(fcf_fcd), static_cast<std::uint8_t>(n)});
        frame.insert(frame.end(), data + from, data + from + length);
        hdlc_put_frame(w, frame.data(), frame.size());
    }
    const std::uint8_t rcp[] = {hdlc_address, hdlc_control_more, fcf_octet(fcf_rcp)};
    for (int i = 0; i < ecm_rcp_frames; ++i) hdlc_put_frame(w, rcp, sizeof rcp);
    hdlc_put_flags(w, ecm_closing_flags);
    hdlc_flush_bits(w);
    return std::move(w.out);
}

void ecm_block_clear(EcmBlock& block) {
    for (auto& f : block.frames) f.clear();
    block.have = EcmFrameMap{};
    block.rcp_seen = false;
}

int ecm_take_frames(EcmBlock& block, HdlcBitReader& reader) {
    int taken = 0;
    for (const auto& f : reader.frames) {
        // Frames under three octets or with another address are passed over; the FCF is compared
        // after bit reversal.
        if (f.size() < 3 || f[0] != hdlc_address) continue;
        if (bit_reverse_table[f[2]] == fcf_rcp) {
            block.rcp_seen = true;
        } else if (bit_reverse_table[f[2]] == fcf_fcd && f.size() >= fcd_header) {
            const int n = f[3];
            // A frame number is one octet, so it always indexes the 256-entry array; a repeated
            // number overwrites the earlier copy and is counted again.
            block.frames[static_cast<std::size_t>(n)].assign(f.begin() + fcd_header, f.end());
            ecm_map_set(block.have, n);
            ++taken;
        }
    }
    // Emptied so the same frames are not taken twice by the next call.
    reader.frames.clear();
    return taken;
}

EcmFrameMap ecm_missing(const EcmBlock& block, int frames) {
    EcmFrameMap map{};
    for (int n = 0; n < std::min(frames, ecm_block_frames); ++n)
        if (!ecm_map_has(block.have, n)) ecm_map_set(map, n);
    return map;
}

void ecm_append_data(const EcmBlock& block, int frames, std::vector<std::uint8_t>& out) {
    for (int n = 0; n < std::min(frames, ecm_block_frames); ++n)
        if (ecm_map_has(block.have, n)) {
            const auto& f = block.frames[static_cast<std::size_t>(n)];
            // Missing frames are skipped, not padded, so the data after a gap moves up.
            out.insert(out.end(), f.begin(), f.end());
        }
}

}  // namespace kivo

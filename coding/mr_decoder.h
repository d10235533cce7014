// Decoder of a whole page coded one-dimensionally (MH) or two-dimensionally
// (MR): every line between two EOLs is decoded against the line before; a
// damaged line is replaced by the last good line, which also stays the
// reference for the next one. Lines reach the sink through the same record
// as the MH decoder's (scan_line, and run_list when keep_runs is set).
#pragma once

#include <cstdint>
#include <vector>

#include "coding/mh_decoder.h"

namespace kivo {

struct T4PageStats {
    int lines = 0;           // lines handed to the sink, repaired ones included
    int bad_lines = 0;       // damaged lines replaced by the line before
    bool rest_lost = false;  // T.6: the data broke off at its damaged line; what followed is lost
};

// Decodes page data (in line order, or reversed with d.reverse_bits) from
// the first EOL to the return to control (the fifth empty line in a row) or
// the end of the data. `two_d`: a tag bit follows every EOL. A line left
// unfinished at the end of the data is not kept. d.good_lines ends equal to
// the lines handed over.
T4PageStats t4_decode_page(MhDecoder& d, const std::vector<std::uint8_t>& data, bool two_d, LineSink& sink);

// Tells the coding from the data itself: true when more lines decode
// cleanly with a tag bit after each EOL than without.
bool t4_data_is_two_dimensional(const std::vector<std::uint8_t>& data, bool reverse_bits);

}  // namespace kivo

// Decoder of a page coded by T.6 (MMR): every line two-dimensionally against
// the line before (an all-white line above the first), one right after the
// other with no EOL between them, up to the end of facsimile block (EOFB,
// two EOLs). Lines reach the sink through the same record as the MH
// decoder's (scan_line, and run_list when keep_runs is set).
#pragma once

#include <cstdint>
#include <vector>

#include "coding/mh_decoder.h"
#include "coding/mr_decoder.h"

namespace kivo {

// Decodes page data (in line order, or reversed with d.reverse_bits) from
// its first bit to the EOFB or the end of the data; zero bits where a line
// would start end the page as well (padding of data without EOFB).
//
// Damaged data: without EOLs there is no place to start again, and the
// lines that follow a damaged one are decoded against it. So the damaged
// line (an invalid code, a line longer than 1728 dots, an EOL inside a line,
// the data ending inside a line) is replaced by the line before it, as the
// MR decoder does, and the page ends there: bad_lines is 1 and rest_lost
// is set. d.good_lines ends equal to the lines handed over.
T4PageStats t6_decode_page(MhDecoder& d, const std::vector<std::uint8_t>& data, LineSink& sink);

}  // namespace kivo

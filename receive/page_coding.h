// How page data is coded, as the command line, the DCS and the decoding
// name it: the values of ReceiveRun's `coding` and `page_coding` entries.
#pragma once

namespace kivo {

inline constexpr int coding_detect = 0;  // told from the data itself
inline constexpr int coding_mh = 1;      // one-dimensional
inline constexpr int coding_mr = 2;      // two-dimensional, a tag bit after each EOL
inline constexpr int coding_t6 = 3;      // T.6: two-dimensional, no EOLs (error correction only)

}  // namespace kivo

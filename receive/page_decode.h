// Decoding one raw page file in the coding it came in: one-dimensional pages
// through the MH decoder (bad lines dropped), two-dimensional ones through
// the MR decoder (bad lines replaced by the line before), T.6 pages through
// the T.6 decoder. Where the coding is not known, the data tells MH from MR;
// a T.6 page file says so in its first bytes.
#pragma once

#include <cstdio>
#include <string_view>

#include "coding/mr_decoder.h"
#include "receive/receive_run.h"

namespace kivo {

// The first bytes of a T.6 raw page file, before the page data itself (no
// modem line, no doubled DLE): T.6 data cannot be told from MH or MR data by
// decoding it, so converting the file later learns its coding here. MH and
// MR raw page files hold what the modem sent, as they always did, and never
// begin with these bytes.
inline constexpr std::string_view t6_raw_marker{"KIVO-T6\n"};
// What a raw page file of `coding` begins with: t6_raw_marker for
// coding_t6, nothing for the others.
std::string_view raw_page_marker(int coding);

// The coding of page `page_no`: what its DCS chose, else what -m or -k
// says, else coding_detect.
int page_coding_of(const ReceiveRun& run, int page_no);

// Decodes the raw page from its start. A file that begins with
// t6_raw_marker is T.6 whatever `coding` says; `coding` coding_detect reads
// the whole page first to tell MH from MR. The returned bad_lines counts MR
// and T.6 lines replaced; lines are counted in d.good_lines as always.
T4PageStats decode_raw_page(MhDecoder& d, std::FILE* raw, int coding, LineSink& sink);

}  // namespace kivo

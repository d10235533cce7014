// Decoding one raw page file in the coding it came in: one-dimensional pages
// through the MH decoder (bad lines dropped), two-dimensional ones through
// the MR decoder (bad lines replaced by the line before). Where the coding
// is not known, the data tells it.
#pragma once

#include <cstdio>

#include "coding/mr_decoder.h"
#include "receive/receive_run.h"

namespace kivo {

// The coding of page `page_no`: what its DCS chose, else what -m or -k
// says, else coding_detect.
int page_coding_of(const ReceiveRun& run, int page_no);

// Decodes the raw page from its start. `coding` coding_detect reads the
// whole page first to tell MH from MR. The returned stats count the lines
// handed over, MR lines replaced, MH lines dropped and the longest run of
// damaged lines; lines handed over are counted in d.good_lines as always.
T4PageStats decode_raw_page(MhDecoder& d, std::FILE* raw, int coding, LineSink& sink);

}  // namespace kivo

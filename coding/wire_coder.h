// The page data as it goes on the line: scan lines from a page file re-coded
// with no more fill than the receiver's minimum scan line time needs, one-
// dimensionally (MH), two-dimensionally (MR, K lines to a group), or by T.6
// (no EOLs and no fill at all). Page files keep their byte-aligned
// end-of-lines; only the copy for the line is packed. Output bytes are in line order (first bit in bit 0), like page
// files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coding/mh.h"
#include "coding/mh_decoder.h"
#include "coding/mr_encoder.h"
#include "coding/t6_encoder.h"

namespace kivo {

// How page data is coded on the line.
enum class Coding : std::uint8_t {
    mh,  // one-dimensional: an EOL before every line, fill to the minimum scan line time
    mr,  // two-dimensional, K lines to a group: an EOL and a tag bit before every line
    t6,  // T.6: every line two-dimensional, no EOL, no fill; ends with EOFB (error correction only)
};

struct WireCoding {
    Coding coding = Coding::mh;
    int k = 1;              // MR: a one-dimensional line, then up to k - 1 two-dimensional ones
    int min_line_bits = 0;  // MH, MR: a line's data, fill and the EOL (and tag bit) after it, at least
};

// Bits a scan line takes at least: the bit rate times the minimum scan line
// time (0 ms: no minimum).
int min_line_bits_for(int bit_rate, int min_scan_ms);
// The MR parameter K: 2 lines a group at standard resolution, 4 at fine.
inline constexpr int mr_k_factor(bool fine) { return fine ? 4 : 2; }

struct WireCoder {
    WireCoding coding;
    BitWriter out;               // in memory: the caller takes the bytes of out.out
    ChangingElements reference;  // the line before, for two-dimensional MR lines
    T6Encoder t6;                // T.6: the line before
    int lines = 0;               // lines of this page so far
    int line_bits = 0;           // bits of the current line's data
};

// Starts a page: empties the output. Each MH or MR line is written after
// its EOL; T.6 lines follow each other.
void wire_begin_page(WireCoder& c, const WireCoding& coding);
// Appends one packed scan line of scan_line_dots dots (dot 0 = bit 7 of byte 0).
void wire_line(WireCoder& c, const std::uint8_t* row);
// Ends the page: fill for the last line, the return to control (six EOLs,
// each with tag bit 1 under MR), zero bits up to a byte boundary; under T.6
// the EOFB and zero bits up to a byte boundary.
void wire_end_page(WireCoder& c);

// Re-codes a page file's bytes for the line as they come: every scan line
// the MH decoder keeps goes to the wire coder.
struct PageRecoder final : LineSink {
    WireCoder coder;
    MhDecoder decoder;
    bool page_ended = false;  // the page file's return to control was seen
    void accept_line(const MhDecoder& d) override { wire_line(coder, d.scan_line.data()); }
};
void recode_begin(PageRecoder& r, const WireCoding& coding);
// Decodes the next page-file bytes; bytes after the page's end are ignored.
void recode_bytes(PageRecoder& r, const std::uint8_t* data, std::size_t size);
void recode_end(PageRecoder& r);

}  // namespace kivo

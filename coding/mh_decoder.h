// Modified Huffman (T.4 one-dimensional) decoder for received pages: walks a
// code graph one bit at a time, assembles each scan line between two EOLs,
// keeps only lines of exactly 1728 dots and hands every kept line to a sink.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "coding/page_geometry.h"

namespace kivo {

inline constexpr int run_list_size = 3456;               // entries of the run list
inline constexpr std::uint16_t run_list_black = 0x800;   // run list: a black run
inline constexpr std::uint16_t run_list_length = 0x7FF;  // run list: the run length

// One node of the decode graph. An inner node completes no code; any other
// node completes one (a run length or EOL) and carries the transitions of the
// root of the code tree that decodes the next code, so the walk goes on from
// it directly.
struct DecodeNode {
    std::uint16_t next[2];  // node after a 0 bit, after a 1 bit
    std::uint16_t value;    // node_inner, node_eol, or a run length 0..2560
};
inline constexpr std::uint16_t node_inner = 12000;
inline constexpr std::uint16_t node_eol = 0x7F00;

// The graph in four parts: the EOL hunt (nodes 0..11 count zero bits; node 0
// is where a page starts and where an invalid code sends the walk), the white
// and the black code trees (with T.4's extended make-up codes 1792..2560 and
// EOL), and the invalid codes, which lead back to the hunt.
struct DecodeGraph {
    std::vector<DecodeNode> nodes;
    std::uint16_t white_root = 0;
    std::uint16_t black_root = 0;
    int invalid_codes = 0;  // bit sequences of the code trees that are no code
};
const DecodeGraph& decode_graph();

// The decoder's settings and the state of the page being decoded.
struct MhDecoder {
    bool reverse_bits = false;  // bytes arrive most significant bit first
    bool keep_runs = false;     // collect run_list (MH output); otherwise draw scan_line (PCX)

    std::array<std::uint8_t, scan_line_bytes> scan_line{};  // dot 0 = bit 7 of byte 0, 1 = black
    std::array<std::uint16_t, run_list_size> run_list{};    // codes of the line, run_list_black for black
    int run_count = 0;
    int dot_pos = 0;          // next dot to draw
    int line_sum = 0;         // dots decoded in this line, held at scan_line_dots + 1 once over
    bool black = false;       // colour of the next run
    int good_lines = 0;       // lines kept on this page
    int dropped_lines = 0;    // lines of this page left out as damaged (not of 1728 dots)
    int bad_run = 0;          // damaged lines in a row so far
    int longest_bad_run = 0;  // most damaged lines in a row on this page
    int empty_eols = 0;       // EOLs in a row that ended an empty line
    std::uint16_t node = 0;   // position in the decode graph
};

// Receives every kept line, with `good_lines` still counting the lines
// before it.
class LineSink {
public:
    virtual void accept_line(const MhDecoder& decoder) = 0;

protected:
    ~LineSink() = default;
};

// Resets the page state: empty line, white, at the start of the EOL hunt.
void mh_decode_start(MhDecoder& d);
// Decodes the next bytes of a page. Returns true when the page has ended
// (the fifth EOL in a row that ends an empty line); the rest is not looked at.
bool mh_decode_bytes(MhDecoder& d, const std::uint8_t* data, std::size_t size, LineSink& sink);
// Draws the decoder's current line into `line` (scan_line_bytes, dot 0 =
// bit 7, 1 = black): its scan line, or its run list when it keeps runs.
void mh_line_dots(const MhDecoder& d, std::uint8_t* line);
// Decodes a whole raw page file, from its start to the page end or the end
// of the file. A line left unfinished at the end of the file is not kept.
void mh_decode_page(MhDecoder& d, std::FILE* raw, LineSink& sink);

}  // namespace kivo

// The output file of a decoded page: a PCX image (1728 dots wide, one bit per
// dot, run-length coded) or an MH page file that kivosend can send again. The
// file is created at the page's first kept line and finished after its last.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "coding/mh.h"
#include "platform/output_file.h"
#include "coding/mh_decoder.h"
#include "receive/receive_run.h"

namespace kivo {

inline constexpr int pcx_head_bytes = 128;
inline constexpr int mh_head_bytes = 256;
// The longest run-length coded PCX line: every byte alone and C0h or above.
inline constexpr int pcx_line_max = 2 * scan_line_bytes;
// The most lines a PCX image can have: its head holds the last line's
// number in 16 bits. A longer page is cut there.
inline constexpr int pcx_lines_max = 65536;

// The PCX head: 1728 x (last_line + 1) dots, 204 dots per inch across, 98 or
// 196 lines per inch (font_size 16 or not), two colours (0 black, 1 white).
std::array<std::uint8_t, pcx_head_bytes> pcx_head(int font_size, int last_line);
// Run-length codes one scan line (set bit = black) as a PCX image line, in
// which a set bit is white. Returns the number of bytes put into `out`.
std::size_t pcx_code_line(const std::uint8_t* scan_line, std::uint8_t* out);

struct PageOutput final : LineSink {
    std::string name;  // the file of this page
    int output_format = output_pcx;
    int font_size = 16;
    // Written beside `name` and renamed over it only when finished, so that
    // a link at the name is replaced, not followed, and a failed page
    // leaves any older file of that name whole.
    OutputFile output;
    std::FILE* file = nullptr;   // output's stream, from the first kept line to finish or discard
    BitWriter bits;              // MH output
    bool create_failed = false;  // the file could not be created
    std::string create_error;    // why not
    bool write_failed = false;
    std::string write_error;  // "name: the system's reason" of the first failed write
    bool cut = false;         // a PCX page reached pcx_lines_max; later lines dropped

    void accept_line(const MhDecoder& decoder) override;
};

// Prepares the output of a new page; no file is created yet.
void page_out_begin(PageOutput& out, const std::string& name, int output_format, int font_size);
// Appends one kept line; the first one creates the file and writes its head.
void page_out_line(PageOutput& out, const MhDecoder& decoder);
// Completes the file of a page with `good_lines` lines (a PCX image at most
// pcx_lines_max) and puts it in place. Returns false when a write failed;
// nothing is then left of the page and an older file of its name is kept.
bool page_out_finish(PageOutput& out, int good_lines);
// Drops the file of a page that is not kept, so that no unfinished file is
// left looking like a finished one.
void page_out_discard(PageOutput& out);

}  // namespace kivo

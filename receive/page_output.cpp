#include "receive/page_output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kivo {
namespace {

constexpr int pcx_last_line_offset = 10;
constexpr int pcx_unknown_last_line = 999;  // until the page is finished
// PCX lines are padded with white lines to a multiple of 8.
constexpr int pcx_line_group = 8;
// Fill in front of each of the first lines of an MH page file.
constexpr int mh_early_lines = 4;
constexpr int mh_early_fill = 128;
constexpr int mh_end_fill = 129;

void put16(std::uint8_t* at, int value) {
    at[0] = static_cast<std::uint8_t>(value & 0xFF);
    at[1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

// A run of `count` equal bytes: C0h + count then the byte; a single byte
// that could be read as a count (C0h or above) is written as a run of one.
std::size_t put_run(std::uint8_t* out, int count, std::uint8_t byte) {
    if (count > 1 || (count == 1 && byte >= 0xC0)) {
        out[0] = static_cast<std::uint8_t>(0xC0 + count);
        out[1] = byte;
        return 2;
    }
    if (count == 1) {
        out[0] = byte;
        return 1;
    }
    return 0;
}

// Marks the page as failed, keeping the system's reason for the first
// failure (errno of the call that just failed): it is gone by the time the
// page is finished.
void note_write_failure(PageOutput& out) {
    if (!out.write_failed && out.write_error.empty()) out.write_error = out.name + ": " + std::strerror(errno);
    out.write_failed = true;
}

void write_bytes(PageOutput& out, const std::uint8_t* data, std::size_t size) {
    if (std::fwrite(data, 1, size, out.file) != size) note_write_failure(out);
}

// The MH bit writer writes as its buffer fills; it only flags a failure.
void check_bits(PageOutput& out) {
    if (out.bits.write_failed && !out.write_failed) note_write_failure(out);
}

void create_file(PageOutput& out) {
    std::string error;
    if (!out.output.open(out.name, error)) {
        out.create_failed = true;
        out.create_error = error;
        return;
    }
    out.file = out.output.file();
    mh_begin(out.bits, out.file);
    if (out.output_format == output_mh) {
        mh_put_fill(out.bits, mh_head_bytes);
    } else {
        const auto head = pcx_head(out.font_size, pcx_unknown_last_line);
        write_bytes(out, head.data(), head.size());
    }
}

void mh_line(PageOutput& out, const MhDecoder& d) {
    if (d.good_lines < mh_early_lines) mh_put_fill(out.bits, mh_early_fill);
    mh_put_eol(out.bits);
    for (int i = 0; i < d.run_count; ++i) {
        const std::uint16_t entry = d.run_list[static_cast<std::size_t>(i)];
        const int run = entry & run_list_length;
        mh_put_code(out.bits, (entry & run_list_black) != 0 ? mh_black_code(run) : mh_white_code(run));
    }
    check_bits(out);
}

void pcx_finish(PageOutput& out, int good_lines) {
    static constexpr std::uint8_t white_line[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xDB, 0xFF};
    const int padded = (good_lines + pcx_line_group - 1) / pcx_line_group * pcx_line_group;
    for (int line = good_lines; line < padded; ++line) write_bytes(out, white_line, sizeof white_line);
    std::uint8_t last_line[2];
    put16(last_line, good_lines - 1);
    if (std::fseek(out.file, pcx_last_line_offset, SEEK_SET) != 0) note_write_failure(out);
    write_bytes(out, last_line, sizeof last_line);
    if (std::fseek(out.file, 0, SEEK_END) != 0) note_write_failure(out);
}

void mh_finish(PageOutput& out) {
    mh_put_fill(out.bits, mh_end_fill);
    mh_end_page(out.bits);
    if (!mh_flush(out.bits)) check_bits(out);
}

}  // namespace

std::array<std::uint8_t, pcx_head_bytes> pcx_head(int font_size, int last_line) {
    std::array<std::uint8_t, pcx_head_bytes> h{};
    h[0] = 0x0A;                       // manufacturer
    h[1] = 5;                          // version
    h[2] = 1;                          // run-length coding
    h[3] = 1;                          // bits per pixel
    put16(&h[8], scan_line_dots - 1);  // last column
    put16(&h[10], last_line);
    put16(&h[12], nominal_dots_per_inch);  // dots per inch across
    put16(&h[14], font_size == 16 ? nominal_standard_lines_per_inch : nominal_fine_lines_per_inch);  // lines per inch
    h[19] = h[20] = h[21] = 0xFF;    // palette: colour 0 black, colour 1 white
    h[65] = 1;                       // planes
    put16(&h[66], scan_line_bytes);  // bytes per line
    put16(&h[68], 2);                // palette interpretation
    return h;
}

std::size_t pcx_code_line(const std::uint8_t* scan_line, std::uint8_t* out) {
    std::size_t n = 0;
    int count = 0;
    std::uint8_t previous = 0xFF;
    for (int i = 0; i < scan_line_bytes; ++i) {
        const auto byte = static_cast<std::uint8_t>(~scan_line[i]);
        if (byte == previous) {
            if (++count == 63) {  // the longest run one count byte holds
                n += put_run(out + n, count, byte);
                count = 0;
            }
        } else {
            n += put_run(out + n, count, previous);
            count = 1;
            previous = byte;
        }
    }
    return n + put_run(out + n, count, previous);
}

void PageOutput::accept_line(const MhDecoder& decoder) { page_out_line(*this, decoder); }

void page_out_begin(PageOutput& out, const std::string& name, int output_format, int font_size) {
    out.name = name;
    out.output_format = output_format;
    out.font_size = font_size;
    out.file = nullptr;
    out.create_failed = false;
    out.create_error.clear();
    out.write_failed = false;
    out.write_error.clear();
    out.cut = false;
    out.output.discard();
    mh_begin(out.bits, nullptr);
}

void page_out_line(PageOutput& out, const MhDecoder& d) {
    if (d.good_lines == 0) create_file(out);
    if (out.file == nullptr) return;
    if (out.output_format == output_pcx && d.good_lines >= pcx_lines_max) {
        out.cut = true;
        return;
    }
    if (out.output_format == output_mh) {
        mh_line(out, d);
    } else {
        std::uint8_t coded[pcx_line_max];
        write_bytes(out, coded, pcx_code_line(d.scan_line.data(), coded));
    }
}

bool page_out_finish(PageOutput& out, int good_lines) {
    if (out.file == nullptr) return false;
    if (out.output_format == output_mh)
        mh_finish(out);
    else
        pcx_finish(out, std::min(good_lines, pcx_lines_max));
    check_bits(out);
    if (std::ferror(out.file) != 0 && !out.write_failed) {
        // A failure no call reported (left in the stream's flag only).
        out.write_error = out.name + ": " + std::strerror(EIO);
        out.write_failed = true;
    }
    out.file = nullptr;
    mh_begin(out.bits, nullptr);
    if (out.write_failed) {
        out.output.discard();
        return false;
    }
    if (!out.output.commit(out.write_error)) out.write_failed = true;
    return !out.write_failed;
}

void page_out_discard(PageOutput& out) {
    out.file = nullptr;
    out.output.discard();
    mh_begin(out.bits, nullptr);
}

}  // namespace kivo

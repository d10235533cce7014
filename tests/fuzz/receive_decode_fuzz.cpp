// Any bytes as a raw page file: the decoder and both output writers must
// neither crash nor write out of bounds, and what they produce must hold:
// every kept line is 1728 dots, PCX lines expand to exactly 216 bytes, the
// two output modes keep the same lines, and each finished file decodes back
// to those lines. The same bytes as two-dimensional (MR) data: the decoder
// hands over as many lines as it counts, its run lists draw its scan lines,
// and the lines coded again as MR decode back to themselves. The same for
// the bytes as T.6 data, which stops at its one damaged line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "coding/mh_decoder.h"
#include "coding/mr_decoder.h"
#include "coding/t6_decoder.h"
#include "coding/wire_coder.h"
#include "receive/page_output.h"
#include "tests/fuzz/fuzz_check.h"

namespace kivo {
namespace {

using Line = std::array<std::uint8_t, scan_line_bytes>;

// Expands one PCX line at `at`; the line must end exactly at 216 bytes.
Line expand_pcx_line(const std::vector<std::uint8_t>& data, std::size_t& at) {
    // Undoes PCX run-length coding. A byte of C0 or above holds a count (the byte minus C0) for
    // the byte that follows it, and any other byte stands once. Bytes are stored inverted, so C3
    // 00 gives three FF bytes. Running past the data, or past 216 bytes, is a finding rather than
    // a read out of bounds.
    Line line{};
    std::size_t x = 0;
    while (x < line.size()) {
        check(at < data.size(), "PCX data ends inside a line");
        std::size_t count = 1;
        std::uint8_t byte = data[at++];
        if (byte >= 0xC0) {
            count = byte - 0xC0u;
            check(at < data.size(), "PCX count without its byte");
            byte = data[at++];
        }
        check(x + count <= line.size(), "PCX run longer than its line");
        for (std::size_t i = 0; i < count; ++i) line[x++] = static_cast<std::uint8_t>(~byte);
    }
    return line;
}

// Redraws a scan line from the decoder's run list. The length is masked with run_list_length, and
// black runs set bits from the high bit down: a black run of 3 at x = 0 makes line[0] E0. Lengths
// must be under 64 or a multiple of 64 up to the line width.
Line draw_runs(const MhDecoder& d) {
    Line line{};
    int x = 0;
    for (int i = 0; i < d.run_count; ++i) {
        const int run = d.run_list[static_cast<std::size_t>(i)] & run_list_length;
        check(run < 64 || (run % 64 == 0 && run <= scan_line_dots), "run list holds a run no code gives");
        if ((d.run_list[static_cast<std::size_t>(i)] & run_list_black) != 0)
            for (int k = x; k < x + run; ++k)
                line[static_cast<std::size_t>(k / 8)] |= static_cast<std::uint8_t>(0x80 >> (k % 8));
        x += run;
        check(x <= scan_line_dots, "runs past the end of the line");
    }
    // The runs must add up to exactly the width of one line.
    check(x == scan_line_dots, "kept line is not 1728 dots");
    return line;
}

// Checks each line the decoder hands over, records it and then passes it on to the page writer.
// good_lines must equal the lines already taken, so the decoder has not yet counted the line it is
// handing over.
struct CheckingSink final : LineSink {
    PageOutput& out;
    std::vector<Line> lines;
    explicit CheckingSink(PageOutput& o) : out(o) {}
    void accept_line(const MhDecoder& d) override {
        check(d.good_lines == static_cast<int>(lines.size()), "good_lines out of step");
        // With runs kept (MH output), the run list is the line. Otherwise the scan line is
        // PCX-coded and expanded back, and it must use exactly the n bytes written.
        if (d.keep_runs) {
            lines.push_back(draw_runs(d));
        } else {
            std::uint8_t coded[pcx_line_max];
            const std::size_t n = pcx_code_line(d.scan_line.data(), coded);
            std::size_t at = 0;
            const std::vector<std::uint8_t> v(coded, coded + n);
            check(expand_pcx_line(v, at) == d.scan_line && at == n, "PCX line does not expand to itself");
            lines.push_back(d.scan_line);
        }
        page_out_line(out, d);
    }
};

// A missing or unreadable file gives an empty vector, which the discard check relies on.
std::vector<std::uint8_t> read_file(const std::string& path) {
    std::vector<std::uint8_t> data;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        std::uint8_t buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
        std::fclose(f);
    }
    return data;
}

struct Collect final : LineSink {
    std::vector<Line> lines;
    void accept_line(const MhDecoder& d) override { lines.push_back(d.scan_line); }
};

// Reads a written MH file back as scan lines, with bit order not reversed.
std::vector<Line> decode_pcx_mode(const std::vector<std::uint8_t>& data) {
    static MhDecoder d;
    d.keep_runs = false;
    d.reverse_bits = false;
    Collect c;
    mh_decode_start(d);
    mh_decode_bytes(d, data.data(), data.size(), c);
    return c.lines;
}

// Empty until scratch_dir first makes the directory.
std::string scratch;

// rmdir only removes an empty directory, so the page files are deleted after each input.
void remove_scratch() { rmdir(scratch.c_str()); }

// A directory of this process for the output files, removed at exit.
const std::string& scratch_dir() {
    // mkdtemp fills in the XXXXXX in place; the directory and its atexit hook are made once per
    // process.
    if (scratch.empty()) {
        std::string tmpl = "/tmp/kivo-fuzz-XXXXXX";
        check(mkdtemp(tmpl.data()) != nullptr, "cannot make a scratch directory");
        scratch = tmpl + "/";
        std::atexit(remove_scratch);
    }
    return scratch;
}

std::vector<Line> run_mode(const std::uint8_t* data, std::size_t size, bool reverse, int font, int format,
                           const std::string& path) {
    static MhDecoder d;
    static PageOutput out;
    d.reverse_bits = reverse;
    d.keep_runs = format == output_mh;
    page_out_begin(out, path, format, font);
    CheckingSink sink(out);
    mh_decode_start(d);
    mh_decode_bytes(d, data, size, sink);
    // A page of fewer than 2 lines must be discarded with no file or an empty one, since read_file
    // cannot tell the two apart.
    if (d.good_lines < 2) {
        page_out_discard(out);
        check(read_file(path).empty(), "a page of fewer than 2 lines left a file");
        return sink.lines;
    }
    check(page_out_finish(out, d.good_lines), "writing the output failed");
    const std::vector<std::uint8_t> file = read_file(path);
    if (format == output_pcx) {
        // The PCX header is 128 bytes, and bytes 10 and 11 hold the last line's index, low byte
        // first. For example 100 lines give 99, stored as 63 00.
        check(file.size() >= 128 && (file[10] | file[11] << 8) == d.good_lines - 1, "PCX last-line field");
        std::size_t at = 128;
        for (const Line& line : sink.lines) check(expand_pcx_line(file, at) == line, "PCX file line differs");
        // Line count rounds up to a multiple of 8 with 8-byte padding lines: 13 lines give (8 - 5)
        // % 8 = 3, so 24 bytes follow the last real line; 16 lines give (8 - 0) % 8 = 0.
        const std::size_t padding = (8 - d.good_lines % 8) % 8;
        check(file.size() - at == 8 * padding, "PCX padding");
    } else {
        // The MH file decoded as scan lines must give back exactly the lines accepted.
        check(decode_pcx_mode(file) == sink.lines, "MH file does not decode to its lines");
    }
    return sink.lines;
}

// In two-dimensional decoding, the run list and the scan line must describe the same line.
struct CollectBoth final : LineSink {
    std::vector<Line> lines;
    void accept_line(const MhDecoder& d) override {
        check(draw_runs(d) == d.scan_line, "MR run list and scan line differ");
        lines.push_back(d.scan_line);
    }
};

void run_mr(const std::uint8_t* data, std::size_t size, bool reverse) {
    static MhDecoder d;
    d.reverse_bits = reverse;
    d.keep_runs = true;
    CollectBoth both;
    const std::vector<std::uint8_t> bytes(data, data + size);
    const T4PageStats stats = t4_decode_page(d, bytes, true, both);
    // The page's line count, the lines handed over and good_lines must all agree.
    check(stats.lines == static_cast<int>(both.lines.size()) && d.good_lines == stats.lines, "MR line count");
    check(stats.bad_lines >= 0 && stats.bad_lines <= stats.lines, "MR bad line count");

    // The decoded lines are coded again as MR, and the coder's output is read back with bit
    // reversal off. It must decode with no bad line to the same lines.
    static WireCoder coder;
    wire_begin_page(coder, WireCoding{Coding::mr, 4, 96});
    for (const Line& line : both.lines) wire_line(coder, line.data());
    wire_end_page(coder);
    d.reverse_bits = false;
    d.keep_runs = false;
    Collect again;
    const T4PageStats second = t4_decode_page(d, coder.out.out, true, again);
    check(second.bad_lines == 0 && again.lines == both.lines, "MR lines coded again decode differently");
}

void run_t6(const std::uint8_t* data, std::size_t size, bool reverse) {
    static MhDecoder d;
    d.reverse_bits = reverse;
    d.keep_runs = true;
    CollectBoth both;
    const std::vector<std::uint8_t> bytes(data, data + size);
    const T4PageStats stats = t6_decode_page(d, bytes, both);
    check(stats.lines == static_cast<int>(both.lines.size()) && d.good_lines == stats.lines, "T.6 line count");
    // T.6 decoding stops at its first damaged line, so bad_lines is 1 exactly when rest_lost is
    // set, and 0 otherwise.
    check(stats.bad_lines == (stats.rest_lost ? 1 : 0) && stats.bad_lines <= stats.lines, "T.6 bad line count");
    // More lines than the input's bit count plus one is a finding.
    check(static_cast<std::size_t>(stats.lines) <= size * 8 + 1, "T.6 lines without the bits for them");

    static WireCoder coder;
    wire_begin_page(coder, WireCoding{Coding::t6, 1, 0});
    for (const Line& line : both.lines) wire_line(coder, line.data());
    wire_end_page(coder);
    d.reverse_bits = false;
    d.keep_runs = false;
    Collect again;
    const T4PageStats second = t6_decode_page(d, coder.out.out, again);
    check(second.bad_lines == 0 && again.lines == both.lines, "T.6 lines coded again decode differently");
}

}  // namespace
}  // namespace kivo

// The first byte picks the options and the rest is page data. Bit 0 reverses bit order and bit 1
// picks font 24 over 16, so 03 means reversed with font 24.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kivo;
    // An empty input has no option byte to read.
    if (size == 0) return 0;
    const bool reverse = (data[0] & 1) != 0;
    const int font = (data[0] & 2) != 0 ? 24 : 16;
    const std::string& dir = scratch_dir();
    const auto pcx = run_mode(data + 1, size - 1, reverse, font, output_pcx, dir + "page.pcx");
    const auto mh = run_mode(data + 1, size - 1, reverse, font, output_mh, dir + "page.fax");
    // Both output modes must keep the same lines from the same bytes.
    check(pcx == mh, "PCX and MH modes keep different lines");
    run_mr(data + 1, size - 1, reverse);
    run_t6(data + 1, size - 1, reverse);
    // Deleting the files lets the next input start fresh and leaves the directory empty for rmdir
    // at exit.
    std::remove((dir + "page.pcx").c_str());
    std::remove((dir + "page.fax").c_str());
    return 0;
}

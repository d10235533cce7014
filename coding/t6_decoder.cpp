#include "coding/t6_decoder.h"

#include <array>

#include "coding/two_d_lines.h"

namespace kivo {

namespace {

// True when no one bit follows bit `from`: the data ends in padding.
bool only_zeros_from(const std::vector<std::uint8_t>& data, std::size_t from) {
    two_d::BitReader r{data, false, from};
    for (int b = r.bit(); b >= 0; b = r.bit())
        if (b != 0) return false;
    return true;
}

}  // namespace

T4PageStats t6_decode_page(MhDecoder& d, const std::vector<std::uint8_t>& data, LineSink& sink) {
    using namespace two_d;
    mh_decode_start(d);
    T4PageStats stats;
    BitReader r{data, d.reverse_bits};
    std::array<std::uint8_t, scan_line_bytes> last{};  // the reference, and the stand-in for a damaged line
    ChangingElements reference;                        // all white above the first line
    while (true) {
        std::array<std::uint8_t, scan_line_bytes> row{};
        LineState s{row.data()};
        const std::size_t line_start = r.pos;
        const Read got = read_line_2d(r, s, reference);
        // An EOL where a line would start is the EOFB; the data ending there
        // (after zero bits at most) is a page without one.
        if (s.codes == 0 && got == Read::eol) return stats;
        if (got == Read::end && only_zeros_from(data, line_start)) return stats;
        if (got != Read::done) {
            ++stats.bad_lines;
            stats.longest_bad_run = 1;
            stats.rest_lost = true;
            two_d::hand_over(d, last.data(), sink);
            ++stats.lines;
            return stats;
        }
        last = row;
        reference = changing_elements(row.data(), scan_line_dots);
        two_d::hand_over(d, row.data(), sink);
        ++stats.lines;
    }
}

}  // namespace kivo

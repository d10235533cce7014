/*
 * Judges received data without drawing it: page data is decoded into a sink that drops every line,
 * so only the decoder's counts remain, and page_acceptable weighs those against the configured
 * limits. ZeroRun keeps its open run between calls, so a zero run can span successive buffers for
 * the training check.
 */
#include "receive/page_quality.h"

#include <algorithm>
#include <bit>

#include "coding/mh_decoder.h"
#include "receive/page_coding.h"

namespace kivo {
namespace {

struct NoSink final : LineSink {
    void accept_line(const MhDecoder&) override {}
};

}  // namespace

T4PageStats count_page_lines(const std::vector<std::uint8_t>& data, int coding, bool reverse_bits) {
    MhDecoder d;
    d.reverse_bits = reverse_bits;
    NoSink none;
    if (coding == coding_mr) return t4_decode_page(d, data, true, none);
    mh_decode_start(d);
    mh_decode_bytes(d, data.data(), data.size(), none);
    return mh_page_stats(d);
}

bool page_acceptable(const T4PageStats& stats, const PageLimits& limits) {
    constexpr int lines_for_image = 2;
    const long damaged = stats.damaged_lines();
    const long all = stats.clean_lines() + damaged;
    // Multiplying instead of dividing keeps the share exact: 100 lines with 10 damaged and
    // bad_percent 10 gives 1000 <= 1000, so the page passes.
    return stats.clean_lines() >= lines_for_image && damaged * 100 <= all * limits.bad_percent &&
           stats.longest_bad_run <= limits.bad_run;
}

void ZeroRun::add(const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = data[i];
        if (b == 0) {
            current += 8;
            continue;
        }
        // The bits before the first one end the run; those after the last
        // one begin the next.
        longest = std::max(longest, current + std::countr_zero(b));
        // With the first bit least significant, 0x10 ends the run after 4 zeros and starts the
        // next with 3.
        current = std::countl_zero(b);
    }
    longest = std::max(longest, current);
}

bool training_check_passes(const ZeroRun& zeros, int bit_rate) { return zeros.longest >= bit_rate; }

}  // namespace kivo

// How kivorec judges what arrives during a call, before it answers: the
// training check (is the line good enough for the rate?) and each page
// received without error correction (is it good enough to confirm?).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "coding/mr_decoder.h"
#include "receive/page_coding.h"
#include "settings/config.h"

namespace kivo {

// When a page is refused (kivo.cfg BadLinesPercent and RunOfBadLines).
struct PageLimits {
    int bad_percent = FaxConfig{}.bad_lines_percent;  // more damaged lines than this share, in per cent
    int bad_run = FaxConfig{}.bad_lines_run;          // more damaged lines in a row than this
};

// The lines of a page's data as received (line order, or reversed with
// `reverse_bits`), counted by decoding them in `coding` (coding_mh or
// coding_mr) without drawing anything. A page is judged while the caller
// waits for the answer, so this is the decoding's counting alone.
T4PageStats count_page_lines(const std::vector<std::uint8_t>& data, int coding, bool reverse_bits);

// Whether a page with these counts is confirmed: at least two clean lines
// (junk decodes to none), damaged lines at most `bad_percent` of all, and
// no run of damaged lines longer than `bad_run`.
bool page_acceptable(const T4PageStats& stats, const PageLimits& limits);

// The longest run of zero bits in a stream of octets, first bit of each
// octet its least significant, as a modem hands over received data.
struct ZeroRun {
    long current = 0;
    long longest = 0;
    void add(const std::uint8_t* data, std::size_t size);
};

// The training check passes when its zeros arrived unbroken for at least
// one second of its 1.5 s at `bit_rate`: a line that spoils them cannot
// carry page data at that rate.
bool training_check_passes(const ZeroRun& zeros, int bit_rate);

}  // namespace kivo

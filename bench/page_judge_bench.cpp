// What judging a received page costs kivorec during the call: a fine page
// of 2200 lines denser than any text (strokes every few dots), coded MR with
// K 4 as kivosend sends it and MH, counted by count_page_lines as kivorec
// does between the post-page message and its answer. The page's line time at 14400 bit/s is
// reported beside it (counter "line_s"), so the share of the call is
// time per page / line_s.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "coding/wire_coder.h"
#include "receive/page_quality.h"
#include "receive/receive_run.h"

namespace {

using namespace kivo;

std::vector<std::uint8_t> dense_page(bool two_d) {
    std::mt19937 random(25);
    WireCoder c;
    wire_begin_page(c, WireCoding{two_d ? Coding::mr : Coding::mh, two_d ? mr_k_factor(true) : 1, 0});
    std::vector<std::uint8_t> row(scan_line_bytes);
    for (int y = 0; y < 2200; ++y) {
        // A text line of 24 rows, then 8 blank ones; strokes of 1 to 4 dots
        // 3 to 12 dots apart.
        std::fill(row.begin(), row.end(), 0);
        if (y % 32 < 24)
            for (int x = 100 + static_cast<int>(random() % 8); x + 4 < scan_line_dots - 100;
                 x += 3 + static_cast<int>(random() % 10))
                for (int k = 0, w = 1 + static_cast<int>(random() % 4); k < w; ++k)
                    row[static_cast<std::size_t>((x + k) >> 3)] |= static_cast<std::uint8_t>(0x80 >> ((x + k) & 7));
        wire_line(c, row.data());
    }
    wire_end_page(c);
    return c.out.out;
}

void judge_page(benchmark::State& state, bool two_d) {
    const std::vector<std::uint8_t> page = dense_page(two_d);
    T4PageStats s;
    for (auto _ : state) {
        s = count_page_lines(page, two_d ? coding_mr : coding_mh, false);
        benchmark::DoNotOptimize(s);
    }
    if (s.clean_lines() != 2200 || s.damaged_lines() != 0) state.SkipWithError("the page did not decode cleanly");
    state.counters["line_s"] = static_cast<double>(page.size()) * 8 / 14400;
}

void judge_mr_page(benchmark::State& state) { judge_page(state, true); }
void judge_mh_page(benchmark::State& state) { judge_page(state, false); }

}  // namespace

BENCHMARK(judge_mr_page)->Unit(benchmark::kMillisecond);
BENCHMARK(judge_mh_page)->Unit(benchmark::kMillisecond);

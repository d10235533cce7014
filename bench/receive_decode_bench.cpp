// Decoding speed of received pages inside one process: a fine page of
// text-like MH data (2200 scan lines, bands of short black and white runs
// like lines of 24-dot text) decoded to PCX lines and to re-coded MH lines,
// without file input or output. The figure is pages per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "coding/mh.h"
#include "coding/mh_decoder.h"
#include "receive/page_output.h"

namespace {

using namespace kivo;

std::vector<std::uint8_t> text_like_page() {
    BitWriter w;
    mh_begin(w, nullptr);
    std::uint32_t seed = 7;
    auto next = [&seed](int range) {
        seed = seed * 1103515245u + 12345u;
        return static_cast<int>((seed >> 16) % static_cast<unsigned>(range));
    };
    for (int y = 0; y < 2200; ++y) {
        mh_put_eol(w);
        if (y % 52 >= 34 || y < 100) {  // blank band between text lines, and the top
            mh_white_run(w, scan_line_dots);
            continue;
        }
        int x = 0;
        while (x < 1600) {
            const int white = (x == 0 ? 116 : 0) + 2 + next(14);  // a left margin first
            const int black = 1 + next(5);
            mh_white_run(w, white);
            mh_black_run(w, black);
            x += white + black;
        }
        mh_white_run(w, scan_line_dots - x);
    }
    mh_end_page(w);
    return w.out;
}

struct PcxLines final : LineSink {
    std::size_t bytes = 0;
    void accept_line(const MhDecoder& d) override {
        std::uint8_t coded[pcx_line_max];
        bytes += pcx_code_line(d.scan_line.data(), coded);
    }
};

struct MhLines final : LineSink {
    BitWriter w;
    MhLines() { mh_begin(w, nullptr); }
    void accept_line(const MhDecoder& d) override {
        mh_put_eol(w);
        for (int i = 0; i < d.run_count; ++i) {
            const std::uint16_t e = d.run_list[static_cast<std::size_t>(i)];
            const int run = e & run_list_length;
            mh_put_code(w, (e & run_list_black) != 0 ? mh_black_code(run) : mh_white_code(run));
        }
        w.out.clear();
    }
};

template <typename Sink>
void decode_pages(benchmark::State& state, bool keep_runs) {
    const std::vector<std::uint8_t> page = text_like_page();
    static MhDecoder d;
    d.keep_runs = keep_runs;
    Sink sink;
    for (auto _ : state) {
        mh_decode_start(d);
        mh_decode_bytes(d, page.data(), page.size(), sink);
        benchmark::DoNotOptimize(d.good_lines);
        if (d.good_lines != 2200) state.SkipWithError("page not decoded whole");
    }
    state.counters["pages_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["page_bytes"] = static_cast<double>(page.size());
}

void BM_DecodeFinePageToPcx(benchmark::State& state) { decode_pages<PcxLines>(state, false); }
void BM_DecodeFinePageToMh(benchmark::State& state) { decode_pages<MhLines>(state, true); }
BENCHMARK(BM_DecodeFinePageToPcx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeFinePageToMh)->Unit(benchmark::kMillisecond);

}  // namespace

// Page preparation speed: a 100-page text rendered and coded into page
// files with each font. Reports pages per second.
#include "document/input_files.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace kivo {
namespace {

namespace fs = std::filesystem;

constexpr int pages = 100;

// Prose-like lines of 40 to 80 characters, the way letters look: short
// enough not to wrap with either font, so the text makes exactly 100 pages.
std::string sample_text(int lines) {
    static const char* const words[] = {
        "the",       "fax",      "modem",    "answers", "page", "of",     "letter",  "and",
        "quarterly", "report",   "sent",     "to",      "you",  "with",   "numbers", "1998,",
        "office",    "meeting:", "Thursday", "(room",   "12)",  "please", "confirm."};
    std::string text;
    unsigned seed = 12345;
    for (int i = 0; i < lines; ++i) {
        std::string line;
        const std::size_t target = 40 + i % 31;
        while (line.size() < target) {
            seed = seed * 1103515245u + 12345u;
            line += words[(seed >> 16) % (sizeof words / sizeof words[0])];
            line += ' ';
        }
        text += line + "\n";
    }
    return text;
}

void BM_PrepareText(benchmark::State& state) {
    const int font = static_cast<int>(state.range(0));
    std::string tmpl = (fs::temp_directory_path() / "kivo-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        state.SkipWithError("no scratch directory");
        return;
    }
    const std::string dir = tmpl + "/";
    FaxConfig cfg = config_defaults(send_config);
    cfg.font_size = static_cast<std::int16_t>(font);
    const PageLayout layout = compute_page_layout(cfg);
    std::ofstream(dir + "LETTER.TXT", std::ios::binary) << sample_text(pages * layout.lines_per_page);

    // The preparation's progress lines would drown the report: they go to
    // /dev/null while it runs.
    std::fflush(stdout);
    const int saved_stdout = dup(1);
    std::FILE* null_out = std::fopen("/dev/null", "w");
    dup2(fileno(null_out), 1);
    int made = 0;
    for (auto _ : state) {
        Document doc;
        doc.config = cfg;
        doc.layout = layout;
        doc.input.input_spec = "LETTER.TXT";
        doc.input.search_base = dir;
        page_store_init(doc.store);
        if (!prepare_pages(doc)) {
            state.SkipWithError("preparation failed");
            break;
        }
        made = doc.render.page_total;
    }
    std::fflush(stdout);
    dup2(saved_stdout, 1);
    close(saved_stdout);
    std::fclose(null_out);
    state.counters["pages"] = made;
    state.counters["pages/s"] =
        benchmark::Counter(static_cast<double>(made) * state.iterations(), benchmark::Counter::kIsRate);
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_PrepareText)->Arg(16)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kivo

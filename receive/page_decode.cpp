#include "receive/page_decode.h"

#include <cstring>
#include <vector>

#include "coding/t6_decoder.h"

namespace kivo {

namespace {

std::vector<std::uint8_t> read_rest(std::FILE* raw) {
    std::vector<std::uint8_t> data;
    std::uint8_t buffer[8192];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, raw)) > 0) data.insert(data.end(), buffer, buffer + got);
    return data;
}

// Reads past the T.6 marker when the file begins with it; otherwise leaves
// the file at its start.
bool skip_t6_marker(std::FILE* raw) {
    char head[t6_raw_marker.size()];
    const std::size_t got = std::fread(head, 1, sizeof head, raw);
    if (got == sizeof head && std::memcmp(head, t6_raw_marker.data(), sizeof head) == 0) return true;
    std::rewind(raw);
    return false;
}

}  // namespace

std::string_view raw_page_marker(int coding) { return coding == coding_t6 ? t6_raw_marker : std::string_view{}; }

int page_coding_of(const ReceiveRun& run, int page_no) {
    if (page_no >= 0 && static_cast<std::size_t>(page_no) < run.page_coding.size() &&
        run.page_coding[static_cast<std::size_t>(page_no)] != coding_detect)
        return run.page_coding[static_cast<std::size_t>(page_no)];
    return run.coding;
}

T4PageStats decode_raw_page(MhDecoder& d, std::FILE* raw, int coding, LineSink& sink) {
    if (skip_t6_marker(raw)) coding = coding_t6;
    if (coding == coding_t6) return t6_decode_page(d, read_rest(raw), sink);
    if (coding == coding_mh) {
        mh_decode_page(d, raw, sink);
        return mh_page_stats(d);
    }
    const std::vector<std::uint8_t> data = read_rest(raw);
    const bool two_d = coding == coding_mr || t4_data_is_two_dimensional(data, d.reverse_bits);
    if (two_d) return t4_decode_page(d, data, true, sink);
    // One-dimensional after all: the MH decoder, as for a page known to be MH.
    mh_decode_start(d);
    mh_decode_bytes(d, data.data(), data.size(), sink);
    return mh_page_stats(d);
}

}  // namespace kivo

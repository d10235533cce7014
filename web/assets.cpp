/*
 * Decides from a request's Accept-Encoding header whether the gzip copy of a web asset may be
 * sent. The header is split on commas, and each item is split on semicolons into a coding and its
 * parameters, of which only a q weight is read. gzip and x-gzip are matched without regard to
 * case, and "*" decides only when neither of them is named.
 */
#include "web/assets.h"

#include <cctype>

namespace kivo {

namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Compares ASCII letters without regard to case, and strings of different length never match.
bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The weight of one coding's parameters ("q=0.5"): 1 when none is given,
// -1 when it is no weight ("q=x", above 1).
double weight_of(std::string_view params) {
    double q = 1;
    while (!params.empty()) {
        const std::size_t semi = params.find(';');
        const std::string_view p = trimmed(params.substr(0, semi));
        params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
        // Parameters other than q are skipped, so "gzip;level=9" keeps the weight 1.
        if (p.size() < 2 || std::tolower(static_cast<unsigned char>(p[0])) != 'q' || p[1] != '=') continue;
        // 0, 0.5, 1.000: a digit, then a point and up to three digits.
        const std::string_view v = p.substr(2);
        // For example, "0.5" passes as the digit 0, a point and one digit, giving q 0.5, while "2"
        // or "0.1234" return -1, which the caller counts as a refusal.
        if (v.empty() || v.size() > 5 || (v[0] != '0' && v[0] != '1')) return -1;
        if (v.size() > 1 && v[1] != '.') return -1;
        q = v[0] - '0';
        double scale = 0.1;
        for (std::size_t i = 2; i < v.size(); ++i, scale /= 10) {
            if (v[i] < '0' || v[i] > '9') return -1;
            q += (v[i] - '0') * scale;
        }
        // "1.5" reads as 1.5 and is refused here as -1.
        if (q > 1) return -1;
    }
    return q;
}

}  // namespace

bool accepts_gzip(std::string_view accept_encoding) {
    // "*" counts only when gzip is not named itself.
    int named = -1, any = -1;
    while (!accept_encoding.empty()) {
        const std::size_t comma = accept_encoding.find(',');
        const std::string_view item = accept_encoding.substr(0, comma);
        accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
        const std::size_t semi = item.find(';');
        const std::string_view coding = trimmed(item.substr(0, semi));
        const double q = semi == std::string_view::npos ? 1 : weight_of(item.substr(semi + 1));
        const int takes = q > 0 ? 1 : 0;
        if (same_letters(coding, "gzip") || same_letters(coding, "x-gzip"))
            named = named == 1 ? 1 : takes;
        else if (coding == "*")
            any = takes;
    }
    // With "*;q=0.3" alone, any is 1 and gzip is taken; with "gzip;q=0, *", named is 0 and gzip is
    // refused despite the star.
    return named == -1 ? any == 1 : named == 1;
}

}  // namespace kivo

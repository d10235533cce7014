/*
 * Keeps kivod's monitoring counts and writes them out as one page in Prometheus's text format.
 * call_ended and preparation_ended feed counters and fixed-bound histograms. The counters sit in
 * maps keyed by their finished label text, so page can paste each key between braces as it stands.
 * page joins these counts with the MetricsNow figures it is handed, each block under its HELP and
 * TYPE lines. Histograms keep a separate count per bucket and add them up only when written.
 */
#include "service/metrics.h"

#include <cstdio>

namespace kivo {

namespace {

// Upper bounds in seconds: a call lasts from a few seconds (busy) to many
// minutes (a long fax); a preparation from a fraction of a second to the
// minutes of a large PDF.
const std::vector<double> call_bounds{5, 15, 30, 60, 120, 300, 600, 1200, 1800};
// Both lists must ascend: observe stops at the first bound not below the value, so a smaller bound
// placed later would never be counted.
const std::vector<double> preparation_bounds{0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};

// "%.17g" gives enough digits to read the same double back, and whole bounds such as 60 print as
// "60" with no decimal point. 32 bytes hold its longest output.
std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// With no labels the line is a bare name such as kivo_preparation_duration_seconds_sum, never one
// with empty braces.
std::string with_labels(const std::string& name, const std::string& labels) {
    return labels.empty() ? name : name + "{" + labels + "}";
}

void header(std::string& out, const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// A line that is idle, resting or in trouble counts as free; any other phase counts as a call or
// the start of one.
bool in_use(LineStatus::Phase phase) {
    return phase != LineStatus::Phase::idle && phase != LineStatus::Phase::resting &&
           phase != LineStatus::Phase::trouble;
}

}  // namespace

// Any other byte, including bytes that are not UTF-8, passes unchanged; for example a"b is written
// as a\"b.
std::string label_value(const std::string& value) {
    std::string out;
    for (const char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Bounds are inclusive: 30 s lands in the bucket for 30. A value above the last bound, say a 2000
// s call, lands in no bucket and shows only in count_, sum_ and the +Inf line.
void Histogram::observe(double seconds) {
    for (std::size_t i = 0; i < bounds_.size(); ++i)
        if (seconds <= bounds_[i]) {
            ++counts_[i];
            break;
        }
    ++count_;
    sum_ += seconds;
}

std::string Histogram::lines(const std::string& name, const std::string& labels) const {
    // The separator lets le follow the caller's labels: with direction="send" a line reads
    // name_bucket{direction="send",le="5"}.
    const std::string sep = labels.empty() ? "" : labels + ",";
    std::string out;
    // Per-bucket counts 2, 0, 1 print as 2, 2, 3. The +Inf line uses count_, so it also includes
    // values above every bound.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < bounds_.size(); ++i) {
        cumulative += counts_[i];
        out += name + "_bucket{" + sep + "le=\"" + number(bounds_[i]) + "\"} " + std::to_string(cumulative) + "\n";
    }
    out += name + "_bucket{" + sep + "le=\"+Inf\"} " + std::to_string(count_) + "\n";
    out += with_labels(name + "_sum", labels) + " " + number(sum_) + "\n";
    out += with_labels(name + "_count", labels) + " " + std::to_string(count_) + "\n";
    return out;
}

// Only send and receive are timed; a call with another direction is still counted in calls_ and
// pages_, but find misses it and it is not timed.
Metrics::Metrics() : preparation_seconds_(preparation_bounds) {
    for (const char* direction : {"send", "receive"}) call_seconds_.emplace(direction, Histogram(call_bounds));
}

void Metrics::call_ended(const std::string& direction, const std::string& media, const std::string& outcome,
                         double seconds, int pages) {
    // The direction and media labels are shared: the outcome is added only for calls_, so pages_
    // totals every outcome together.
    const std::string by = "direction=\"" + label_value(direction) + "\",media=\"" + label_value(media) + "\"";
    ++calls_[by + ",outcome=\"" + label_value(outcome) + "\""];
    // A call with no pages adds no key, so a kind of call shows in kivo_pages_total only once one
    // of its calls had a page.
    if (pages > 0) pages_[by] += static_cast<std::uint64_t>(pages);
    const auto h = call_seconds_.find(direction);
    // A negative duration is counted as 0, so the sum never goes down.
    if (h != call_seconds_.end()) h->second.observe(seconds < 0 ? 0 : seconds);
}

void Metrics::preparation_ended(double seconds) { preparation_seconds_.observe(seconds < 0 ? 0 : seconds); }

std::string Metrics::page(const MetricsNow& now) const {
    std::string out;
    header(out, "kivo_calls_total", "counter", "Fax calls ended, by direction, media and outcome.");
    for (const auto& [labels, n] : calls_) out += "kivo_calls_total{" + labels + "} " + std::to_string(n) + "\n";
    header(out, "kivo_pages_total", "counter", "Fax pages sent (confirmed) or received.");
    for (const auto& [labels, n] : pages_) out += "kivo_pages_total{" + labels + "} " + std::to_string(n) + "\n";
    header(out, "kivo_call_duration_seconds", "histogram", "How long fax calls took.");
    for (const auto& [direction, h] : call_seconds_)
        out += h.lines("kivo_call_duration_seconds", "direction=\"" + label_value(direction) + "\"");
    header(out, "kivo_preparation_duration_seconds", "histogram", "How long preparing a submitted fax's pages took.");
    out += preparation_seconds_.lines("kivo_preparation_duration_seconds", "");
    header(out, "kivo_lines", "gauge", "Fax lines served (modem ports and SIP channels).");
    long busy = 0;
    for (const LineStatus& l : now.lines) busy += in_use(l.phase) ? 1 : 0;
    out += "kivo_lines " + std::to_string(now.lines.size()) + "\n";
    header(out, "kivo_lines_in_use", "gauge", "Fax lines in a call or starting one.");
    out += "kivo_lines_in_use " + std::to_string(busy) + "\n";
    header(out, "kivo_jobs", "gauge", "Jobs in the queue, by state.");
    // Every state is listed in a fixed order, so each appears even with no jobs: a state missing
    // from now.jobs shows 0. When a state appears twice, the last pair wins.
    for (const JobState state : {JobState::preparing, JobState::queued, JobState::sending, JobState::waiting,
                                 JobState::done, JobState::failed, JobState::cancelled}) {
        std::int64_t n = 0;
        for (const auto& [s, count] : now.jobs)
            if (s == state) n = count;
        out += std::string("kivo_jobs{state=\"") + job_state_name(state) + "\"} " + std::to_string(n) + "\n";
    }
    header(out, "kivo_store_errors_total", "counter", "Changes the job store refused to write.");
    out += "kivo_store_errors_total " + std::to_string(now.store_errors) + "\n";
    return out;
}

}  // namespace kivo

// kivod's figures for monitoring, kept in the parent (which owns the calls
// and the queue) and shown in Prometheus's text exposition format: calls
// by direction, media and outcome, pages, call time and preparation time
// as histograms, and, read when the page is asked for, the lines in use,
// the jobs in each state and the store's refused writes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "queue/job.h"
#include "service/line_status.h"

namespace kivo {

// A histogram of durations in seconds with fixed upper bounds.
class Histogram {
public:
    explicit Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)), counts_(bounds_.size(), 0) {}
    void observe(double seconds);
    // Its _bucket, _sum and _count lines for `name`, with `labels`
    // (`key="value"` pairs joined by commas, or empty) on each.
    std::string lines(const std::string& name, const std::string& labels) const;

private:
    std::vector<double> bounds_;
    std::vector<std::uint64_t> counts_;  // per bound, not cumulative
    std::uint64_t count_ = 0;
    double sum_ = 0;
};

// What the page shows besides the counts kept here, read when it is asked for.
struct MetricsNow {
    std::vector<LineStatus> lines;
    std::vector<std::pair<JobState, std::int64_t>> jobs;
    long store_errors = 0;
};

class Metrics {
public:
    Metrics();
    // A call ended; `media` is "modem" or "sip".
    void call_ended(const std::string& direction, const std::string& media, const std::string& outcome, double seconds,
                    int pages);
    void preparation_ended(double seconds);
    // The whole page, in the text format (version 0.0.4).
    std::string page(const MetricsNow& now) const;

private:
    // Keyed by their label text: direction="send",media="modem",...
    std::map<std::string, std::uint64_t> calls_;
    std::map<std::string, std::uint64_t> pages_;
    std::map<std::string, Histogram> call_seconds_;  // by direction
    Histogram preparation_seconds_;
};

// A label value as the format wants it: backslash, quote and line end escaped.
std::string label_value(const std::string& value);

}  // namespace kivo

// kivod's /metrics: the request reader against hostile heads, and the
// page's counters and histograms as Prometheus's text format has them.
#include <gtest/gtest.h>

#include <string>

#include "service/metrics.h"
#include "service/metrics_server.h"

namespace kivo {
namespace {

TEST(MetricsRequest, OnlyACompleteGetOfMetricsIsServed) {
    struct Case {
        std::string bytes;
        MetricsAsk ask;
        bool head_only;
    };
    // head_only is set only for HEAD. The path must be exactly /metrics, a query string aside; a
    // head not yet ended by a blank line is incomplete, and bare LF line ends are accepted. A
    // missing version, HTTP/2.0, a NUL, an ESC or a non-ASCII byte make it bad; the NUL case is
    // built with its length, 26, since a char pointer alone would end at the NUL. Reaching
    // metrics_head_max, ended or not, is too large.
    const std::vector<Case> cases{
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", MetricsAsk::metrics, false},
        {"GET /metrics?name[]=a HTTP/1.0\n\n", MetricsAsk::metrics, false},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", MetricsAsk::metrics, true},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n", MetricsAsk::incomplete, false},
        {"", MetricsAsk::incomplete, false},
        {"GET /metrics/../../etc/passwd HTTP/1.1\r\n\r\n", MetricsAsk::not_found, false},
        {"GET / HTTP/1.1\r\n\r\n", MetricsAsk::not_found, false},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", MetricsAsk::not_allowed, false},
        {"GET /metrics\r\n\r\n", MetricsAsk::bad, false},
        {"GET /metrics HTTP/2.0\r\n\r\n", MetricsAsk::bad, false},
        {"GET  HTTP/1.1\r\n\r\n", MetricsAsk::bad, false},
        {std::string("GET /met\0rics HTTP/1.1\r\n\r\n", 26), MetricsAsk::bad, false},
        {"GET /metrics\x1b[2J HTTP/1.1\r\n\r\n", MetricsAsk::bad, false},
        {"GET /m\xc3\xa9trics HTTP/1.1\r\n\r\n", MetricsAsk::bad, false},
        {"\r\n\r\n", MetricsAsk::bad, false},
        {"GET /metrics HTTP/1.1\r\n" + std::string(metrics_head_max, 'a'), MetricsAsk::too_large, false},
        {"GET /metrics HTTP/1.1\r\nX: " + std::string(metrics_head_max, 'a') + "\r\n\r\n", MetricsAsk::too_large,
         false},
    };
    for (const Case& c : cases) {
        // Only the first 60 bytes are traced, since the too-large cases run past metrics_head_max.
        SCOPED_TRACE(c.bytes.substr(0, 60));
        bool head_only = false;
        EXPECT_EQ(read_metrics_request(c.bytes, head_only), c.ask);
        EXPECT_EQ(head_only, c.head_only);
    }
    // "kivo_lines 1\n" is 13 bytes: a HEAD answer states the body's length but leaves the body
    // out.
    const std::string answer = metrics_answer(MetricsAsk::metrics, true, "kivo_lines 1\n");
    EXPECT_NE(answer.find("Content-Length: 13\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("kivo_lines"), std::string::npos) << "HEAD answered with the body";
}

TEST(MetricsPage, CountsCallsPagesAndTimesInTheTextFormat) {
    Metrics m;
    // call_ended takes direction, media, outcome, seconds and pages, as the expected lines show:
    // send pages sum to 3 + 0 + 0 = 3, send seconds to 42.5 + 4 + 6 = 52.5 over 3 calls, and the
    // 2000 s receive call lies above le="1800", so only +Inf counts it.
    m.call_ended("send", "modem", "delivered", 42.5, 3);
    m.call_ended("send", "modem", "busy", 4, 0);
    m.call_ended("send", "modem", "busy", 6, 0);
    m.call_ended("receive", "sip", "received", 2000, 2);
    m.preparation_ended(0.3);
    LineStatus busy;
    busy.phase = LineStatus::Phase::sending;
    // Two lines, one of them sending, give kivo_lines 2 and kivo_lines_in_use 1; the jobs map
    // names only queued, yet sending is still printed with 0; the last value is the store error
    // count.
    const std::string page = m.page(MetricsNow{{busy, LineStatus{}}, {{JobState::queued, 4}}, 2});
    for (const char* line :
         {"kivo_calls_total{direction=\"send\",media=\"modem\",outcome=\"busy\"} 2\n",
          "kivo_calls_total{direction=\"send\",media=\"modem\",outcome=\"delivered\"} 1\n",
          "kivo_calls_total{direction=\"receive\",media=\"sip\",outcome=\"received\"} 1\n",
          "kivo_pages_total{direction=\"send\",media=\"modem\"} 3\n",
          "kivo_pages_total{direction=\"receive\",media=\"sip\"} 2\n",
          // Cumulative buckets: 4 s in le=5, 6 s in le=15, 42.5 s in le=60.
          "kivo_call_duration_seconds_bucket{direction=\"send\",le=\"5\"} 1\n",
          "kivo_call_duration_seconds_bucket{direction=\"send\",le=\"15\"} 2\n",
          "kivo_call_duration_seconds_bucket{direction=\"send\",le=\"60\"} 3\n",
          "kivo_call_duration_seconds_bucket{direction=\"receive\",le=\"1800\"} 0\n",
          "kivo_call_duration_seconds_bucket{direction=\"receive\",le=\"+Inf\"} 1\n",
          "kivo_call_duration_seconds_sum{direction=\"send\"} 52.5\n",
          "kivo_call_duration_seconds_count{direction=\"send\"} 3\n",
          "kivo_preparation_duration_seconds_bucket{le=\"0.5\"} 1\n", "kivo_lines 2\n", "kivo_lines_in_use 1\n",
          "kivo_jobs{state=\"queued\"} 4\n", "kivo_jobs{state=\"sending\"} 0\n", "kivo_store_errors_total 2\n",
          "# TYPE kivo_calls_total counter\n", "# TYPE kivo_call_duration_seconds histogram\n"})
        EXPECT_NE(page.find(line), std::string::npos) << line << "in\n" << page;
    // Label values escape a quote, a backslash and a newline as the text format requires.
    EXPECT_EQ(label_value("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

}  // namespace
}  // namespace kivo

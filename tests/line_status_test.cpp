// A line's live status as kivod builds it from its call children's report
// lines: a scripted sending call and a received one, each report written
// as the child writes it and read back as kivod reads it, and the text
// kivoq status prints after each; the JSON kivoq reads back, what another
// user sees, and the report lines that are refused.
#include "service/line_status.h"
#include "service/report_remote_id.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo {
namespace {

using K = ChildReport::Kind;

struct Step {
    std::int64_t at;  // seconds
    ChildReport report;
    const char* text;  // line_status_text at `at` + 5
};

ChildReport sending(int page, int pages, int rate, bool ecm) {
    ChildReport r;
    r.kind = K::sending;
    r.page = page;
    r.pages = pages;
    r.rate = rate;
    r.ecm = ecm;
    return r;
}

ChildReport training(int rate, bool ecm, const std::string& remote) {
    ChildReport r;
    r.kind = K::training;
    r.rate = rate;
    r.ecm = ecm;
    r.remote = remote;
    return r;
}

ChildReport receiving(int page, const std::string& remote) {
    ChildReport r;
    r.kind = K::receiving;
    r.page = page;
    r.remote = remote;
    return r;
}

// Each report through its line, as it crosses the pipe.
void take(LineStatus& s, const ChildReport& report, std::int64_t now) {
    const std::optional<ChildReport> read = read_child_report(child_report_line(report));
    ASSERT_TRUE(read.has_value()) << child_report_line(report);
    line_take_report(s, *read, now * 1000);
}

TEST(LineStatus, AScriptedSendingCallPhaseByPhase) {
    LineStatus s;
    s.line = "/dev/ttyS0";
    s.last_error = "busy";
    line_call_started(s, 7, 1000, "5551234", 100000);
    EXPECT_EQ(line_status_text(s, 102), "/dev/ttyS0: starting the call to 5551234, job 7, for 2 s; last error: busy");
    const std::vector<Step> script = {
        {101, {.kind = K::dialling}, "/dev/ttyS0: dialling 5551234, job 7, for 5 s; last error: busy"},
        {120, {.kind = K::connected}, "/dev/ttyS0: dialling 5551234, job 7, for 24 s; last error: busy"},
        {121, training(14400, true, "REMOTE 1"),
         "/dev/ttyS0: training at 14400 bps with ECM, remote \"REMOTE 1\", job 7, for 5 s; last error: busy"},
        {125, training(9600, true, ""),
         "/dev/ttyS0: training at 9600 bps with ECM, remote \"REMOTE 1\", job 7, for 9 s; last error: busy"},
        {130, sending(1, 2, 9600, true),
         "/dev/ttyS0: sending page 1 of 2 at 9600 bps with ECM, remote \"REMOTE 1\", job 7, for 5 s; last error: "
         "busy"},
        {150,
         {.kind = K::page, .page = 1},
         "/dev/ttyS0: sending page 1 of 2 at 9600 bps with ECM, remote \"REMOTE 1\", job 7, for 25 "
         "s; last error: busy"},
        {151, sending(2, 2, 9600, true),
         "/dev/ttyS0: sending page 2 of 2 at 9600 bps with ECM, remote \"REMOTE 1\", job 7, for 5 s; last error: "
         "busy"},
    };
    for (const Step& step : script) {
        take(s, step.report, step.at);
        EXPECT_EQ(line_status_text(s, step.at + 5), step.text);
    }
    EXPECT_EQ(line_phase_text(s), "sending page 2 of 2 at 9600 bps with ECM");
    // Delivered: idle, and the last failure stays the line's last error.
    line_ended(s, line_error(CallOutcome::delivered, ""), false, 200000);
    EXPECT_EQ(line_status_text(s, 200 + 180), "/dev/ttyS0: idle, for 3 min; last error: busy");
    line_ended(s, line_error(CallOutcome::no_answer, ""), false, 300000);
    EXPECT_EQ(line_status_text(s, 300), "/dev/ttyS0: idle, for 0 s; last error: no answer");
    line_ended(s, line_error(CallOutcome::port_trouble, "the port or its modem failed"), true, 400000);
    EXPECT_EQ(line_status_text(s, 400 + 7500),
              "/dev/ttyS0: resting after a failure, for 2 h 5 min; last error: port trouble: the port or its modem "
              "failed");
}

TEST(LineStatus, AReceivedCallAndAPageWithoutErrorCorrection) {
    LineStatus s;
    s.line = "/dev/ttyUSB0";
    const std::vector<Step> script = {
        {10, {.kind = K::call}, "/dev/ttyUSB0: answering a call, for 5 s"},
        {14, receiving(1, "CALLER"), "/dev/ttyUSB0: receiving page 1, remote \"CALLER\", for 5 s"},
        {40, receiving(1, "CALLER"), "/dev/ttyUSB0: receiving page 1, remote \"CALLER\", for 31 s"},
        {50, receiving(2, "CALLER"), "/dev/ttyUSB0: receiving page 2, remote \"CALLER\", for 5 s"},
        {70,
         {.kind = K::received, .name = "2026-12-13_074905"},
         "/dev/ttyUSB0: receiving page 2, remote \"CALLER\", for 25 s"},
        {71, {.kind = K::idle}, "/dev/ttyUSB0: idle, for 5 s"},
    };
    for (const Step& step : script) {
        take(s, step.report, step.at);
        EXPECT_EQ(line_status_text(s, step.at + 5), step.text);
    }
    // A report that changes nothing shown leaves the time of the last change.
    EXPECT_EQ(s.changed_ms, 71000);
    take(s, {.kind = K::received, .name = "2026-12-13_080000"}, 80);
    EXPECT_EQ(s.changed_ms, 71000);

    LineStatus t;
    t.line = "l";
    line_call_started(t, 1, 0, "1", 0);
    take(t, sending(1, 1, 4800, false), 0);
    EXPECT_EQ(line_phase_text(t), "sending page 1 of 1 at 4800 bps without ECM");
}

// A receiver whose modem cannot be set up says why: the line is out of
// order with that reason, not idle, until the modem waits for calls again;
// the reason stays as the last error. The report is checked like the others.
TEST(LineStatus, APortOutOfOrderShowsItsReason) {
    LineStatus s;
    s.line = "/dev/ttyS0";
    const std::string why = "the modem answers ERROR to its set-up (InitString settings)";
    take(s, {.kind = K::trouble, .reason = why}, 10);
    EXPECT_EQ(line_status_text(s, 40), "/dev/ttyS0: out of order: " + why + ", for 30 s");
    const std::optional<LineStatus> back = line_status_from_json(line_status_json(s));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(line_phase_text(*back), "out of order: " + why) << "as the web page's Lines view shows it";
    take(s, {.kind = K::idle}, 50);
    EXPECT_EQ(line_status_text(s, 50), "/dev/ttyS0: idle, for 0 s; last error: " + why);

    for (const char* line : {R"({"report":"trouble"})", R"({"report":"trouble","reason":7})"})
        EXPECT_FALSE(read_child_report(line).has_value()) << line;
    EXPECT_FALSE(read_child_report(child_report_line({.kind = K::trouble, .reason = std::string(301, 'x')})));
    take(s, {.kind = K::trouble, .reason = "a\x1b[2Jb"}, 60);
    EXPECT_EQ(line_phase_text(s), "out of order: a?[2Jb");
}

TEST(LineStatus, JsonBackAndWhatAnotherUserSees) {
    LineStatus s;
    s.line = "/dev/ttyS1";
    line_call_started(s, 9, 1000, "5550000", 50000);
    take(s, training(14400, false, "FAR END"), 60);
    s.last_error = "busy";
    const std::optional<LineStatus> back = line_status_from_json(line_status_json(s));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(line_status_text(*back, 70), line_status_text(s, 70));
    EXPECT_EQ(back->owner, 1000u);

    EXPECT_EQ(line_status_text(line_status_seen_by(s, 1000, false), 70), line_status_text(s, 70));
    EXPECT_EQ(line_status_text(line_status_seen_by(s, 0, true), 70), line_status_text(s, 70));
    const LineStatus other = line_status_seen_by(s, 1001, false);
    EXPECT_EQ(line_status_text(other, 70), "/dev/ttyS1: training at 14400 bps without ECM, for 10 s; last error: busy");
    line_call_started(s, 9, 1000, "5550000", 50000);
    EXPECT_EQ(line_phase_text(line_status_seen_by(s, 1001, false)), "starting a call");

    // Wrong types, sizes and unknown phases are no status.
    nlohmann::json j = line_status_json(s);
    for (const auto& [key, value] :
         std::vector<std::pair<const char*, nlohmann::json>>{{"phase", "flying"},
                                                             {"phase", 3},
                                                             {"rate", -1},
                                                             {"rate", "14400"},
                                                             {"ecm", 1},
                                                             {"remote", std::string(200, 'x')},
                                                             {"owner", -1},
                                                             {"page", nullptr}}) {
        nlohmann::json bad = j;
        bad[key] = value;
        EXPECT_FALSE(line_status_from_json(bad).has_value()) << key << " " << value;
    }
    EXPECT_FALSE(line_status_from_json(nlohmann::json::array()).has_value());
}

TEST(LineStatus, ReportLinesOfTheWrongShapeAreRefusedAndControlsNeverShown) {
    for (const char* line : {
             R"({"report":"sending","page":1,"pages":2,"rate":14400})",                       // no ecm
             R"({"report":"sending","page":3,"pages":2,"rate":14400,"ecm":true})",            // page past the pages
             R"({"report":"sending","page":0,"pages":2,"rate":14400,"ecm":true})",            // no page 0
             R"({"report":"training","rate":-2400,"ecm":false,"remote":""})",                 // negative rate
             R"({"report":"training","rate":14400,"ecm":"yes","remote":""})",                 // ecm not a bool
             R"({"report":"training","rate":14400,"ecm":true,"remote":"","coding":"[2J"})",  // no coding
             R"({"report":"training","rate":14400,"ecm":true,"remote":"","coding":4})",
             R"({"report":"receiving","page":1})",  // no remote
             R"({"report":"receiving","page":1,"remote":"0123456789012345678901234567890123456789x"})",
         })
        EXPECT_FALSE(read_child_report(line).has_value()) << line;
    ChildReport told = training(9600, true, "R");
    told.coding = "T.6";
    const std::optional<ChildReport> back = read_child_report(child_report_line(told));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->coding, "T.6");

    // The remote's identifier is printable text, however it came.
    EXPECT_EQ(report_remote_id("  \x1b[2J FAX\x07   "), "?[2J FAX?");
    EXPECT_EQ(report_remote_id("                    "), "");
    EXPECT_EQ(report_remote_id(std::string(60, 'A')).size(), max_remote_id_length);
    LineStatus s;
    s.line = "l";
    line_take_report(s, receiving(1, "a\x1b[31mb"), 0);
    EXPECT_EQ(line_status_text(s, 0), "l: receiving page 1, remote \"a?[31mb\", for 0 s");
}

}  // namespace
}  // namespace kivo

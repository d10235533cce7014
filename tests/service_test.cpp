// The fax service's pure parts: where its state folder is, its settings in
// kivo.cfg (and the other programs passing them over), the socket's frames,
// who sees which job, and what its call children report.
#include "service/peer.h"
#include "service/port_rest.h"
#include "service/protocol.h"
#include "service/call_watchdog.h"
#include "service/child_report.h"
#include "service/receive_child.h"
#include "service/received_fax.h"
#include "service/report_address.h"
#include "service/send_child.h"
#include "service/sip_line.h"
#include "service/state_folder.h"
#include "settings/config.h"
#include "settings/service_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/stop_signal.h"
#include "receive/unattended.h"
#include "send/call_report.h"
#include "send/flow.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

TEST(StateFolder, ChosenFromTheEnvironmentInOrder) {
    struct Case {
        const char* what;
        StateEnv env;
        std::string daemon;
        std::string client;  // with a socket of the user's own kivod
        std::string client_without_own;
    };
    const Case cases[] = {
        {"KIVO_STATE first",
         {"/srv/fax/", "/var/lib/kivo", "/x", "/home/a", false},
         "/srv/fax",
         "/srv/fax",
         "/srv/fax"},
        {"systemd's folder",
         {"", "/var/lib/kivo", "", "/home/a", false},
         "/var/lib/kivo",
         "/home/a/.local/state/kivo",
         "/var/lib/kivo"},
        {"root", {"", "", "", "/root", true}, "/var/lib/kivo", "/var/lib/kivo", "/var/lib/kivo"},
        {"XDG_STATE_HOME",
         {"", "", "/home/a/st", "/home/a", false},
         "/home/a/st/kivo",
         "/home/a/st/kivo",
         "/var/lib/kivo"},
        {"a relative XDG_STATE_HOME is ignored",
         {"", "", "st", "/home/a", false},
         "/home/a/.local/state/kivo",
         "/home/a/.local/state/kivo",
         "/var/lib/kivo"},
        {"no home at all", {"", "", "", "", false}, "", "/var/lib/kivo", "/var/lib/kivo"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(daemon_state_folder(c.env), c.daemon) << c.what;
        EXPECT_EQ(client_state_folder(c.env, true), c.client) << c.what;
        EXPECT_EQ(client_state_folder(c.env, false), c.client_without_own) << c.what;
    }
}

TEST(ServiceConfig, ReadByWholeNamesAndPassedOverByTheFirstLetterReader) {
    const std::string text =
        "CommPort 2\nMargin 10 20\nMaxTries 7\nMaxDials 9\nRetryBusy 30\nretrynoanswer 40\nRetryFailed 5\n"
        "FaxPorts /dev/ttyS0 /dev/ttyUSB0\nFont 16\nRetryBusy -1\nMaxDials x\n"
        "WebListen 192.0.2.1:8080\nWebPassword $y$j9T$salt$hash\nMaxPages 40\nMaxPages 0\nmailgatewayuser faxmail\n";
    ServiceConfig s;
    service_config_parse(s, text);
    EXPECT_EQ(s.max_tries, 7);
    EXPECT_EQ(s.max_dials, 9) << "a value that is no number is passed over";
    EXPECT_EQ(s.retry_busy, 30) << "a negative wait is passed over";
    EXPECT_EQ(s.retry_no_answer, 40);
    EXPECT_EQ(s.retry_failed, 5);
    EXPECT_EQ(s.max_pages, 40) << "a fax of no page at all is no limit";
    EXPECT_EQ(ServiceConfig{}.max_pages, 500);
    EXPECT_EQ(s.fax_ports, (std::vector<std::string>{"/dev/ttyS0", "/dev/ttyUSB0"}));
    EXPECT_EQ(s.web_listen, "192.0.2.1:8080");
    EXPECT_EQ(s.web_password, "$y$j9T$salt$hash");
    EXPECT_EQ(ServiceConfig{}.web_listen, "127.0.0.1:8460");
    EXPECT_EQ(s.mail_gateway_user, "faxmail");
    EXPECT_EQ(ServiceConfig{}.mail_gateway_user, "kivomail");
    // kivosend's reader matches keys on their first letter: MaxTries must
    // not become the margins, FaxPorts not the font, nor their values keys.
    FaxConfig cfg = config_defaults(send_config);
    config_parse(cfg, send_config, text);
    EXPECT_EQ(cfg.margin_left, 20);
    EXPECT_EQ(cfg.margin_top, 40);
    EXPECT_EQ(cfg.font_size, 16);
    EXPECT_EQ(cfg.comm_port, 2);
    // kivocfg keeps the service's lines as they are.
    const std::string saved = config_text(cfg, text);
    EXPECT_NE(saved.find("MaxTries 7\n"), std::string::npos);
    EXPECT_NE(saved.find("FaxPorts /dev/ttyS0 /dev/ttyUSB0\n"), std::string::npos);
    EXPECT_NE(saved.find("WebPassword $y$j9T$salt$hash\n"), std::string::npos);
}

// kivod refuses each bad value with its line instead of keeping the
// default without a word (KeepReceivedDays 30days kept faxes 90 days).
TEST(ServiceConfig, BadValuesAreNamedWithTheirLines) {
    const struct {
        const char* text;
        const char* error;  // empty: taken
    } rows[] = {
        {"KeepReceivedDays 30days\n", "line 1: KeepReceivedDays: \"30days\" is not a whole number of 0 or more"},
        {"Font 16\nMaxTries 0\n", "line 2: MaxTries: \"0\" is not a whole number of 1 or more"},
        {"RetryBusy\n", "line 1: RetryBusy: \"\" is not a whole number of 0 or more"},
        {"RetryBusy 99999999999\n", "line 1: RetryBusy: \"99999999999\" is not a whole number of 0 or more"},
        {"RetryBusy 1 2\n", "line 1: RetryBusy: \"1 2\" is not a whole number of 0 or more"},
        {"RetryBusy 180 # three minutes\nKeepJobsDays 0\n", ""},
        {"FaxPorts /dev/ttyS0 ttyS1\n", "line 1: FaxPorts: \"ttyS1\" is not a device's path"},
        {"FaxPorts /dev/ttyS0 # the modem\n", ""},
        {"WebListen 127.0.0.1:8460 127.0.0.1:8461\n",
         "line 1: WebListen: takes one word, not \"127.0.0.1:8460 127.0.0.1:8461\""},
        {"# RetryBusy 1 minute\nMailGatewayUser faxmail\n", ""},
        {"MetricsListen 127.0.0.1:9464 # for Prometheus\n", ""},
        {"MetricsListen 127.0.0.1 9464\n", "line 1: MetricsListen: takes one word, not \"127.0.0.1 9464\""},
    };
    for (const auto& row : rows) {
        ServiceConfig s;
        std::vector<std::string> errors;
        service_config_parse(s, row.text, &errors);
        EXPECT_EQ(errors.empty() ? "" : errors.front(), std::string(row.error)) << row.text;
        EXPECT_LE(errors.size(), 1u) << row.text;
    }
    ServiceConfig s;
    service_config_parse(s, "RetryBusy 180 # three minutes\nFaxPorts /dev/ttyS0 # the modem\n");
    EXPECT_EQ(s.retry_busy, 180);
    EXPECT_EQ(s.fax_ports, std::vector<std::string>{"/dev/ttyS0"});
}

TEST(Protocol, FramesComeWholeOrNotAtAll) {
    std::string buffer = frame("{\"op\":\"list\"}") + frame(std::string("\0\1\2", 3));
    const std::string second_half = buffer.substr(20);
    buffer.resize(20);
    std::string error;
    EXPECT_EQ(take_frame(buffer, error), std::optional<std::string>("{\"op\":\"list\"}"));
    EXPECT_FALSE(take_frame(buffer, error)) << "the second frame is not complete yet";
    buffer += second_half;
    EXPECT_EQ(take_frame(buffer, error), std::optional<std::string>(std::string("\0\1\2", 3)));
    EXPECT_TRUE(buffer.empty());
    EXPECT_TRUE(error.empty());
    std::string huge = "\xff\xff\xff\xff";
    EXPECT_FALSE(take_frame(huge, error));
    EXPECT_FALSE(error.empty()) << "a length beyond the limit is an error, not a wait";
}

TEST(Peer, AUserSeesTheirOwnJobsAndAnAdminAll) {
    EXPECT_TRUE(may_see(Peer{1000, false}, 1000));
    EXPECT_FALSE(may_see(Peer{1000, false}, 1001));
    EXPECT_TRUE(may_see(Peer{0, true}, 1001));
}

// A sending child's "end S" is kivosend's exit status: each stage's
// status reads back as that stage, and the retry policy hears what the
// stage means; a status no stage has is a failure, a stop an interruption.
// Only the mail gateway, root and kivod's own user name any report
// address; anyone else only one on MailAllow.
TEST(ReportAddress, OnlyTheGatewayOrMailAllowNamesTheAddress) {
    const ReportSenders senders{4001, 4000, {"alice@example.org", "@Office.example.org"}};
    const struct {
        std::uint32_t uid;
        const char* address;
        bool allowed;
    } cases[] = {
        {4001, "anyone@example.com", true},      // the mail gateway
        {0, "anyone@example.com", true},         // root
        {4000, "anyone@example.com", true},      // kivod's own user
        {1000, "anyone@example.com", false},     // a local user
        {1000, "Alice@Example.org", true},       // on MailAllow, any case
        {1000, "bob@office.example.org", true},  // its domain
        {1000, "bob@sub.office.example.org", false},
        {1000, "office.example.org", false},  // no '@' at all
        {1000, "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(may_report_to(senders, c.uid, c.address), c.allowed) << c.uid << " " << c.address;
    EXPECT_FALSE(may_report_to(ReportSenders{std::nullopt, 4000, {}}, 4001, "x@example.com"))
        << "no gateway user on this system";
}

TEST(SendChild, TheEndStatusTellsTheRetryPolicy) {
    const struct {
        int status;
        CallOutcome outcome;
    } cases[] = {
        {0, CallOutcome::delivered},
        {1, CallOutcome::failed},
        {2, CallOutcome::failed},
        {3, CallOutcome::no_fax},
        {4, CallOutcome::failed},
        {5, CallOutcome::port_trouble},
        {6, CallOutcome::port_trouble},
        {10, CallOutcome::no_dial_tone},
        {11, CallOutcome::busy},
        {12, CallOutcome::no_answer},
        {7, CallOutcome::failed},
        {-1, CallOutcome::failed},
        {128 + SIGTERM, CallOutcome::interrupted},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome_of_stage(c.status), c.outcome) << c.status;
        SendStage stage{};
        if (!stage_of_status(c.status, stage)) continue;
        EXPECT_EQ(status_of(stage), c.status);
        EXPECT_EQ(outcome_of_stage(stage), c.outcome) << c.status;
        EXPECT_NE(send_status_meaning(c.status), "nothing sent") << c.status;
    }
}

// The receiving child's report lines come from the unattended receiver's
// hooks: "call" when a call is answered (none when the port is wanted just
// then), "received NAME" with the fax's record beside its files, "idle".
TEST(ReceiveChild, ReportsEachCallThroughTheReceiversHooks) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The typed reports read back, told as "call", "receiving N from ID",
    // "received NAME", "idle".
    const auto reported = [&] {
        char buf[512];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        std::string lines = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string(), told;
        for (std::size_t nl; (nl = lines.find('\n')) != std::string::npos; lines.erase(0, nl + 1)) {
            const std::optional<ChildReport> r = read_child_report(lines.substr(0, nl));
            if (!r) return told + "(not a report)\n";
            told += r->kind == ChildReport::Kind::call       ? "call"
                    : r->kind == ChildReport::Kind::idle     ? "idle"
                    : r->kind == ChildReport::Kind::received ? "received " + r->name
                    : r->kind == ChildReport::Kind::receiving
                        ? "receiving " + std::to_string(r->page) + " from \"" + r->remote + "\""
                        : "(a sender's report)";
            told += '\n';
        }
        return told;
    };
    const ReceiverObserver o = receive_child_observer(fds[1]);
    stop_signal_clear();
    ASSERT_TRUE(o.on_call());
    EXPECT_EQ(reported(), "call\n");
    // Each page as it begins, the caller's identifier unpadded and printable.
    o.on_page(1, "  \x1b[2JFAR 1   ");
    EXPECT_EQ(reported(), "receiving 1 from \"?[2JFAR 1\"\n");

    test::TempDir dir;
    const std::string folder = dir.path() + "2026-12-13_074905";
    std::filesystem::create_directory(folder);
    std::ofstream(folder + "/fax.pdf") << "%PDF-1.4\n";
    ReceivedCall received;
    received.call.folder = folder + "/";
    received.call.remote_id = "  +1 555 0100       ";
    received.record.pages = 2;
    received.record.status = 2;
    received.record.files = {folder + "/fax.pdf"};
    received.caller_id = {"555 0100", "100"};
    o.on_call_over(received);
    EXPECT_EQ(reported(), "received 2026-12-13_074905\nidle\n");
    const std::optional<ReceivedFax> fax = read_received_fax(folder);
    ASSERT_TRUE(fax);
    EXPECT_EQ(fax->remote_id, "+1 555 0100");
    EXPECT_EQ(fax->pages, 2);
    EXPECT_EQ(fax->pdf, "fax.pdf");
    EXPECT_EQ(fax->caller, "555 0100");
    EXPECT_EQ(fax->called, "100");

    // A call that kept nothing: no record, no name, only the wait again.
    o.on_call_over(ReceivedCall{});
    EXPECT_EQ(reported(), "idle\n");
    EXPECT_FALSE(o.close_at_stop()) << "kivod's own stop puts the modem back in order";

    // A stop just as the rings were counted: the call is left unanswered.
    stop_signal_simulate(SIGTERM);
    EXPECT_FALSE(o.on_call());
    stop_signal_clear();
    close(fds[0]);
    close(fds[1]);
}

TEST(PortRest, EachFailureInARowDoublesThePauseUpToTenMinutes) {
    PortRest rest;
    std::int64_t now = 1000;
    const std::int64_t pauses_s[] = {30, 60, 120, 240, 480, 600, 600};
    for (std::int64_t pause : pauses_s) {
        EXPECT_EQ(rest.failed(now), pause * 1000);
        EXPECT_TRUE(rest.resting(now + pause * 1000 - 1));
        EXPECT_FALSE(rest.back(now + pause * 1000 - 1)) << "back while resting";
        now += pause * 1000;
        EXPECT_FALSE(rest.resting(now));
        EXPECT_TRUE(rest.back(now));
        EXPECT_FALSE(rest.back(now)) << "told back twice";
    }
    // A call past the modem's start ends the row.
    rest.worked();
    EXPECT_EQ(rest.failed(now), 30 * 1000);
    EXPECT_FALSE(PortRest{}.back(now)) << "a port that never rested is not back";
}

TEST(CallWatchdog, EndsACallThatReportsNothingTermFirstThenKill) {
    CallWatchdog w;
    EXPECT_EQ(w.due(0), CallWatchdog::Action::none) << "unarmed";
    w.arm(0, 1000);
    EXPECT_EQ(w.due(999), CallWatchdog::Action::none);
    w.arm(999, 1000);  // a report came: the limit starts again
    EXPECT_EQ(w.due(1998), CallWatchdog::Action::none);
    EXPECT_EQ(w.next_ms(), 1999);
    EXPECT_EQ(w.due(1999), CallWatchdog::Action::terminate);
    EXPECT_TRUE(w.fired());
    w.arm(2000, 1000);  // a late report does not save it
    EXPECT_EQ(w.due(1999 + kill_grace_ms - 1), CallWatchdog::Action::none);
    EXPECT_EQ(w.due(1999 + kill_grace_ms), CallWatchdog::Action::kill);
    EXPECT_EQ(w.due(1999 + kill_grace_ms + 60000), CallWatchdog::Action::none) << "killed once";
    EXPECT_FALSE(w.next_ms());

    CallWatchdog idle;
    idle.arm(0, 1000);
    idle.disarm();  // a receiver back waiting for calls
    EXPECT_EQ(idle.due(1000000), CallWatchdog::Action::none);
    EXPECT_FALSE(idle.fired());
}

// The watch as kivod runs it once a call is connected: every report arms
// it with the no-progress limit. Each row is a call's reports (ms on a fake
// clock) and when the watch must end it: never for a page that keeps
// reporting, however slow, and within a minute of the last report for a
// call that stops.
TEST(CallWatchdog, EndsACallWithinAMinuteOfItsLastProgressAndNeverASlowOne) {
    struct Case {
        const char* what;
        std::vector<std::int64_t> reports;
        std::int64_t end_ms;  // the last moment looked at
        bool ended;
    };
    std::vector<std::int64_t> slow_page;  // 20 minutes of one page, progress every 5 s
    for (std::int64_t t = 0; t <= 20 * 60 * 1000; t += progress_interval_ms) slow_page.push_back(t);
    std::vector<std::int64_t> stopped = {0, 5000, 10000, 15000, 16000};  // stopped at 16 s
    const Case cases[] = {
        {"a slow page that keeps moving", slow_page, slow_page.back(), false},
        {"a call stopped after its last report", stopped, 16000 + 60000, true},
        {"the protocol's longest silence (T1, 35 s) and the report after it", {0, 35000 + progress_interval_ms},
         40000 + limit_no_progress_ms - 1, false},
        {"no report at all after connecting", {0}, 60000, true},
    };
    for (const Case& c : cases) {
        CallWatchdog w;
        std::int64_t terminated = -1, killed = -1;
        std::size_t next = 0;
        for (std::int64_t now = 0; now <= c.end_ms; now += 100) {
            while (next < c.reports.size() && c.reports[next] <= now) w.arm(c.reports[next++], limit_no_progress_ms);
            const CallWatchdog::Action a = w.due(now);
            if (a == CallWatchdog::Action::terminate) terminated = now;
            if (a == CallWatchdog::Action::kill) killed = now;
        }
        EXPECT_EQ(terminated >= 0, c.ended) << c.what;
        if (!c.ended) continue;
        EXPECT_EQ(killed >= 0, true) << c.what << ": a stopped process takes only SIGKILL";
        EXPECT_LE(killed - c.reports.back(), 60000) << c.what;
        EXPECT_GE(terminated - c.reports.back(), 35000 + progress_interval_ms) << c.what << ": cut too soon";
    }
    EXPECT_GT(limit_before_connect_ms(55), (55 + 35) * 1000);
    EXPECT_EQ(limit_before_connect_ms(-5), limit_before_connect_ms(0));
}

// Progress reports: the first at once, then at most one per interval
// however often octets move; each read back with its count.
TEST(ChildReport, ProgressIsToldAtMostOncePerInterval) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ProgressReports progress(fds[1]);
    for (std::int64_t t = 0; t < 3 * progress_interval_ms; t += 20) progress.moved(static_cast<std::uint64_t>(t), 1000 + t);
    close(fds[1]);
    std::string lines;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) lines.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    std::vector<std::int64_t> told;
    for (std::size_t nl; (nl = lines.find('\n')) != std::string::npos; lines.erase(0, nl + 1)) {
        const std::optional<ChildReport> r = read_child_report(lines.substr(0, nl));
        ASSERT_TRUE(r && r->kind == ChildReport::Kind::progress) << lines.substr(0, nl);
        told.push_back(r->octets);
    }
    EXPECT_EQ(told, (std::vector<std::int64_t>{0, progress_interval_ms, 2 * progress_interval_ms}));
    for (const char* bad : {R"({"report":"progress"})", R"({"report":"progress","octets":-1})",
                            R"({"report":"progress","octets":"5"})"})
        EXPECT_FALSE(read_child_report(bad)) << bad;
}

// kivosip's restarts, one row per end in order: the wait grows only for
// failures in a row, and a clean end or an hour of service starts it again.
// A call whose far end's frames came reached a fax machine: when its
// negotiation then fails (T.38 frames lost, "No DIS frame"), the job is
// retried as a protocol failure, resuming at its first unconfirmed page.
TEST(SendChild, AFaxHeardIsNeverNoFax) {
    auto run = std::make_unique<SendRun>();
    SendCall call(run->document, run->modem);
    EXPECT_EQ(outcome_of_stage(queue_stage(SendStage::not_negotiated, call)), CallOutcome::no_fax) << "nothing heard";
    call.fax_heard = true;
    EXPECT_EQ(outcome_of_stage(queue_stage(SendStage::not_negotiated, call)), CallOutcome::failed);
    for (SendStage s : {SendStage::complete, SendStage::busy, SendStage::no_answer, SendStage::some_pages_sent})
        EXPECT_EQ(queue_stage(s, call), s);
}

TEST(SipRestarts, WaitGrowsOnlyForFailuresInARow) {
    struct End {
        bool clean;
        std::int64_t ran_ms;
        std::int64_t wait_s;
    };
    const End ends[] = {
        {false, 1000, 5},       {false, 1000, 10},      {false, 60000, 20},     {false, 1000, 40},
        {true, 1000, 5},        {false, 1000, 5},       {false, 1000, 10},      {false, 3600000, 5},
        {false, 1000, 10},      {false, 1000, 20},      {false, 1000, 40},      {false, 1000, 80},
        {false, 1000, 160},     {false, 1000, 300},     {false, 1000, 300},     {true, 10, 5},
        {true, 10, 5},          {false, 10, 5},
    };
    SipRestarts r;
    int row = 0;
    for (const End& e : ends) EXPECT_EQ(r.ended(e.clean, e.ran_ms), e.wait_s * 1000) << "end " << ++row;
    SipRestarts many;
    for (int i = 0; i < 1000; ++i) many.ended(false, 0);
    EXPECT_EQ(many.ended(false, 0), SipRestarts::last_ms) << "no overflow however long the row";
    EXPECT_TRUE(sip_line_ended_cleanly(0));
    EXPECT_FALSE(sip_line_ended_cleanly(1 << 8));  // exit status 1
    EXPECT_TRUE(sip_line_ended_cleanly(SIGTERM));  // killed by SIGTERM
    EXPECT_FALSE(sip_line_ended_cleanly(SIGSEGV));
    EXPECT_FALSE(sip_line_ended_cleanly(SIGKILL));
}

}  // namespace
}  // namespace kivo

// The routing of received faxes: Route lines read into rules (good, bad,
// edge), rules matched against a fax's facts (hostile and long values
// among them), and a received fax delivered by a rule to a folder, a
// mailbox (through a MailCommand that keeps the mail), lp and a command,
// one target failing without holding up the others.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "queue/sqlite_queue.h"
#include "service/fax_routing.h"
#include "service/state_layout.h"
#include "settings/config.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

using Kind = RouteTarget::Kind;

// Flattens a rule into one line that a test can compare: the four conditions in order, then each
// target as kind:value, with the names array indexed by the kind's numeric value.
std::string describe(const RouteRule& r) {
    std::string s = "line=" + r.match.line + " called=" + r.match.called + " caller=" + r.match.caller +
                    " remote=" + r.match.remote + " ->";
    for (const RouteTarget& t : r.targets) {
        const char* kinds[] = {"mail", "folder", "print", "command"};
        s += std::string(" ") + kinds[static_cast<int>(t.kind)] + ":" + t.value;
    }
    return s;
}

// A row without an expected rule must be refused; the other rows show how a rule reads back after
// parsing.
TEST(RouteRules, ReadsGoodRules) {
    const struct {
        const char* text;
        const char* rule;
    } rows[] = {
        {"* -> mail:desk@example.org", "line= called= caller= remote= -> mail:desk@example.org"},
        {"line=ttyS1 caller=+49 (30) 12* -> folder:/srv/fax", nullptr},  // a blank ends a condition
        {"line=/dev/ttyS1 CALLER=+49-30-12* -> folder:/srv/fax , print:,print:office-2,command:/usr/bin/x",
         "line=/dev/ttyS1 called= caller=493012* remote= -> folder:/srv/fax print: print:office-2 command:/usr/bin/x"},
        {"remote=*ACME Ltd* -> mail:a@b.org", nullptr},
        {"remote=*ACME?Ltd* called=0800 -> Mail:a@b.org,MAIL:c@d.org",
         "line= called=0800 caller= remote=*ACME?Ltd* -> mail:a@b.org mail:c@d.org"},
        {"called=1?3 * -> command:/bin/true", "line= called=1?3 caller= remote= -> command:/bin/true"},
    };
    // In the accepted rows a condition name in capitals is accepted, caller= keeps only its digits
    // and the star ("+49-30-12*" becomes "493012*"), blanks around commas are dropped, print: may
    // name no printer, and a lone "*" next to a condition adds nothing.
    for (const auto& row : rows) {
        RouteRule rule;
        std::string error;
        const bool ok = parse_route_rule(row.text, rule, error);
        // "caller=+49 (30) 12*" and "remote=*ACME Ltd*" are refused because a blank ends the
        // condition, leaving a word that is no condition.
        if (row.rule == nullptr) {
            EXPECT_FALSE(ok) << row.text;
            continue;
        }
        ASSERT_TRUE(ok) << row.text << ": " << error;
        EXPECT_EQ(describe(rule), row.rule) << row.text;
    }
}

// Each refused rule must also give its exact message, so any change to the wording must be made
// here as well.
TEST(RouteRules, BadRulesSayWhy) {
    const struct {
        const char* text;
        const char* error;
    } rows[] = {
        {"", "no \"->\" between the conditions and the targets"},
        {"* mail:a@b.org", "no \"->\" between the conditions and the targets"},
        {"-> mail:a@b.org", "no condition before \"->\" (\"*\" for every fax)"},
        {"* ->", "no target after \"->\""},
        {"* -> mail:a@b.org,", "an empty target between commas"},
        {"* -> mail:a@b.org,,folder:/x", "an empty target between commas"},
        {"line= -> mail:a@b.org", "line= has no value"},
        {"caller=abc -> mail:a@b.org", "caller= has no digits"},
        {"caller=1 caller=2 -> mail:a@b.org", "caller= is given twice"},
        {"number=1 -> mail:a@b.org", "\"number=1\" is not a condition (line=, called=, caller=, remote= or *)"},
        {"ttyS1 -> mail:a@b.org", "\"ttyS1\" is not a condition (line=, called=, caller=, remote= or *)"},
        {"* -> mail:", "mail: needs one address"},
        {"* -> mail:a@b.org c@d.org", "mail: needs one address"},
        {"* -> folder:srv/fax", "folder: needs a full path (beginning with /)"},
        {"* -> command:run.sh", "command: needs a full path (beginning with /)"},
        {"* -> print:-o page-ranges=1", "print:-o page-ranges=1 is not a printer's name"},
        {"* -> print:a;b", "print:a;b is not a printer's name"},
        {"* -> fax:5551234", "\"fax:5551234\" is not a target (mail:, folder:, print:, command: or webhook:)"},
        {"* -> /srv/fax", "\"/srv/fax\" is not a target (mail:, folder:, print:, command: or webhook:)"},
        {"remote=a\x1b[2J -> folder:/x", "a control character in the rule"},
    };
    for (const auto& row : rows) {
        RouteRule rule;
        std::string error;
        EXPECT_FALSE(parse_route_rule(row.text, rule, error)) << row.text;
        EXPECT_EQ(error, row.error) << row.text;
    }
}

// Rules keep their order and line numbers; a bad one is told by its line;
// other lines, and Route in a comment, are no rules.
TEST(RouteRules, ReadFromTheSettingsText) {
    const std::string text =
        "MailTo desk@example.org\n"
        "route caller=555* -> folder:/srv/a\n"
        "# Route * -> folder:/srv/comment\n"
        "\n"
        "ROUTE * ->\n"
        "Route * -> mail:desk@example.org\n"
        "Routes * -> folder:/srv/b\n";
    std::vector<std::string> errors;
    const std::vector<RouteRule> rules = route_rules_parse(text, errors);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].line_no, 2);
    EXPECT_EQ(rules[0].targets[0].value, "/srv/a");
    EXPECT_EQ(rules[1].line_no, 6);
    EXPECT_EQ(errors, std::vector<std::string>{"line 5: Route: no target after \"->\""});

    // The programs' first-letter reader passes Route over: it is no
    // RunOfBadLines, and no note.
    FaxConfig c = config_defaults(receive_config);
    // The default is saved so that the parse below can be shown to leave it unchanged.
    const std::int16_t run = c.bad_lines_run;
    std::vector<std::string> notes;
    config_parse(c, receive_config, "Route * -> print:\n", &notes);
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(c.bad_lines_run, run);
}

TEST(RouteRules, PatternsAndFacts) {
    // A value of 100000 characters, for the timing check at the end of the test.
    const std::string long_id(100000, 'A');
    const struct {
        const char* rule;
        RouteFacts facts;  // line, called, caller, remote
        bool matches;
    } rows[] = {
        {"*", {}, true},
        {"line=/dev/ttyS1", {"/dev/ttyS1", "", "", ""}, true},
        {"line=ttyS1", {"/dev/ttyS1", "", "", ""}, true},
        {"line=ttyS1", {"/dev/ttyS10", "", "", ""}, false},
        {"line=ttyS*", {"/dev/ttyS10", "", "", ""}, true},
        {"line=ttyS1", {"", "", "", ""}, false},
        {"line=sip/*", {"sip/office", "", "", ""}, true},
        {"called=100", {"", "+1 00", "", ""}, true},
        {"called=100", {"", "1001", "", ""}, false},
        {"called=100*", {"", "1001", "", ""}, true},
        {"caller=+4930", {"", "", "004930", ""}, false},
        {"caller=*4930", {"", "", "004930", ""}, true},
        {"caller=*", {"", "", "", ""}, false},  // a number not given never matches
        {"caller=*", {"", "", "anonymous", ""}, false},
        {"remote=acme", {"", "", "", "ACME"}, true},
        {"remote=acme", {"", "", "", " ACME"}, false},
        {"remote=*acme*", {"", "", "", "+1 555 ACME corp"}, true},
        {"remote=*", {"", "", "", ""}, true},
        {"remote=a?c", {"", "", "", "a\nc"}, true},  // control bytes are only bytes here
        {"remote=*evil*", {"", "", "", "\x1b]0;evil\x07\r\n"}, true},
        {"remote=ab", {"", "", "", std::string("a\0b", 3)}, false},
        {"line=ttyS1 caller=5*", {"/dev/ttyS1", "", "555", ""}, true},
        {"line=ttyS1 caller=5*", {"/dev/ttyS2", "", "555", ""}, false},
        {"line=ttyS1 caller=5*", {"/dev/ttyS1", "", "455", ""}, false},
    };
    for (const auto& row : rows) {
        RouteRule rule;
        std::string error;
        // Each condition gets a dummy print: target only so the text parses as a whole rule.
        ASSERT_TRUE(parse_route_rule(std::string(row.rule) + " -> print:", rule, error)) << row.rule;
        // The rows show that line= matches the whole device or the name after /dev/, called= and
        // caller= compare digits only with no prefix translation, an empty or digitless number
        // never matches, remote= ignores case but not blanks, '?' matches any byte including a
        // newline, and a NUL byte counts as a byte.
        EXPECT_EQ(route_matches(rule.match, row.facts), row.matches) << row.rule << " / " << row.facts.remote;
    }
    // Long values and many stars stay within pattern x value steps.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(route_pattern_matches("*A*A*A*A*A*A*A*A*", long_id, true));
    EXPECT_FALSE(route_pattern_matches("*A*A*A*A*A*A*A*B*", long_id, true));
    EXPECT_FALSE(route_pattern_matches(long_id + "A", long_id, false));
    // Two seconds is the bound that a matcher trying every split of the stars would far exceed on
    // a value of this length.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(RouteRules, FirstMatchingRuleDecides) {
    std::vector<std::string> errors;
    const std::vector<RouteRule> rules = route_rules_parse(
        "Route caller=555* -> folder:/sales\nRoute line=ttyS1 -> folder:/line1\nRoute * -> folder:/rest\n", errors);
    ASSERT_EQ(rules.size(), 3u);
    const struct {
        RouteFacts facts;
        int line_no;  // of the rule that decides
    } rows[] = {
        {{"/dev/ttyS1", "", "5551234", ""}, 1},
        {{"/dev/ttyS1", "", "4441234", ""}, 2},
        {{"/dev/ttyS2", "", "", ""}, 3},
    };
    for (const auto& row : rows) EXPECT_EQ(first_matching_route(rules, row.facts)->line_no, row.line_no);
    // With no rule matching, the result is nullptr; empty facts never match caller=555*.
    EXPECT_EQ(first_matching_route({rules[0]}, RouteFacts{}), nullptr);
}

TEST(RouteRules, MailTargetsAreAddresses) {
    std::vector<std::string> errors;
    std::string error;
    // Angle brackets around an address are stripped, and a bare "bob" with no domain passes the
    // check.
    std::vector<RouteRule> rules = route_rules_parse("Route * -> mail:<ann@example.org>,mail:bob\n", errors);
    ASSERT_TRUE(check_route_rules(rules, error)) << error;
    EXPECT_EQ(rules[0].targets[0].value, "ann@example.org");
    EXPECT_EQ(rules[0].targets[1].value, "bob");
    for (const char* bad : {"mail:ann@", "mail:@example.org", "mail:a@b.org;c@d.org"}) {
        rules = route_rules_parse(std::string("\nRoute * -> folder:/x,") + bad + "\n", errors);
        EXPECT_FALSE(check_route_rules(rules, error)) << bad;
        EXPECT_EQ(error.rfind("line 2: Route: " + std::string(bad) + ": ", 0), 0u) << error;
    }
    // The errors list stays empty: every mail address is checked by check_route_rules, never while
    // reading.
    EXPECT_TRUE(errors.empty());
}

// The mode is set after writing, so the fake programs in the delivery test are executable when
// run.
void write_text(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(RouteDelivery, FolderCopyIsNamedByKivodAndNeverReplaces) {
    test::TempDir dir;
    const std::string pdf = dir.path() + "in.pdf", share = dir.path() + "share";
    write_text(pdf, "%PDF-1.4 the fax\n");
    std::filesystem::create_directory(share);
    // A file already under the plain name must keep its contents, and the copy takes the next free
    // number, ".2".
    write_text(share + "/fax-2026-12-13_074905.pdf", "someone else's\n");
    std::string name, error;
    ASSERT_TRUE(copy_into_folder(pdf, share, "2026-12-13_074905", name, error)) << error;
    EXPECT_EQ(name, "fax-2026-12-13_074905.2.pdf");
    EXPECT_EQ(read_text(share + "/" + name), "%PDF-1.4 the fax\n");
    EXPECT_EQ(read_text(share + "/fax-2026-12-13_074905.pdf"), "someone else's\n");
    struct stat st {};
    ASSERT_EQ(stat((share + "/" + name).c_str(), &st), 0);
    // The copy is made with mode 0640 whatever the source file's mode.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A link planted under the next name is not followed.
    std::filesystem::create_symlink(dir.path() + "target", share + "/fax-2026-12-13_074905.3.pdf");
    ASSERT_TRUE(copy_into_folder(pdf, share, "2026-12-13_074905", name, error)) << error;
    EXPECT_EQ(name, "fax-2026-12-13_074905.4.pdf");
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "target"));
    // A folder that does not exist fails with the system's error text as the message.
    EXPECT_FALSE(copy_into_folder(pdf, dir.path() + "missing", "2026-12-13_074905", name, error));
    EXPECT_EQ(error, "No such file or directory");
}

// A received fax as kivod's receiver leaves it, routed by the rules: the
// first matching rule's targets all get it, one failing target (a folder
// that is not there) notwithstanding, and the fax stays in received/.
TEST(RouteDelivery, ReceivedFaxReachesEveryTargetOfItsRule) {
    test::TempDir dir;
    const std::string d = dir.path(), state = d + "state", name = "2026-12-13_074905";
    const std::string folder = received_fax_folder(state, name);
    std::filesystem::create_directories(folder);
    std::filesystem::create_directory(d + "share");
    std::filesystem::create_directory(d + "bin");
    write_text(folder + "/fax.pdf", "%PDF-1.4 the fax\n");
    ReceivedFax fax;
    fax.time = "2026-12-13T07:49:05";
    // An escape byte and shell characters in the identifier, to show what a command receives.
    fax.remote_id = "ACME\x1b[31m;rm -rf";
    fax.pages = 2;
    fax.status = "received";
    fax.reason = "fax received";
    fax.pdf = "fax.pdf";
    fax.port = "/dev/ttyS1";
    fax.caller = "-e 555 0100";  // the far end's choice: a value, never an option
    std::string error;
    ASSERT_TRUE(write_received_fax(folder, fax, error)) << error;
    // The mail server, lp and the office's program keep what they get.
    write_text(d + "bin/sendmail", "#!/bin/sh\ncat > \"" + d + "mail.$$\"\n", 0755);
    // lp is found through PATH, so this script takes its place and keeps its arguments.
    write_text(d + "bin/lp", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + d + "lp.args\"\n", 0755);
    write_text(d + "bin/file-fax", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + d + "command.args\"\n", 0755);
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
    // The fake programs' directory goes first in PATH and is taken out again once all children are
    // reaped.
    setenv("PATH", (d + "bin:" + path).c_str(), 1);

    std::vector<std::string> errors;
    // The first rule wants caller 999 and the caller's digits are 5550100, so it never matches and
    // the "wrong" folder must not appear; the second matches ttyS1 and an identifier beginning
    // with ACME in any case.
    std::vector<RouteRule> rules = route_rules_parse("Route caller=999 -> folder:" + d +
                                                         "wrong\n"
                                                         "Route line=ttyS1 remote=acme* -> folder:" +
                                                         d + "missing, folder:" + d +
                                                         "share, mail:ann@example.org,"
                                                         " mail:bob@example.org, print:front-desk, command:" +
                                                         d + "bin/file-fax\n",
                                                     errors);
    ASSERT_TRUE(errors.empty()) << errors.front();
    MailSettings mail;
    // Mail goes through the recording sendmail script, and each message ends up in its own
    // mail.<pid> file.
    ASSERT_TRUE(mail_settings("", "fax@example.org", d + "bin/sendmail -t -i", mail, error)) << error;
    SqliteQueue queue(d + "queue.db");
    MailOut mail_out(mail, state, queue);
    FaxRouter router(rules, state, mail_out);

    // A name with no received fax under the state folder gets no rule.
    EXPECT_EQ(router.rule_for("not-a-fax"), nullptr);
    const RouteRule* rule = router.rule_for(name);
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->line_no, 2);
    router.deliver(name, *rule);
    EXPECT_TRUE(router.busy());  // kivod's stop waits for the folder's copy
    // Every delivery is a child: four of the router's, two mails.
    int router_children = 0, mail_children = 0, status = 0;
    // Each reaped child is offered to both the router and the mail sender, and each one counts
    // only its own.
    for (pid_t pid; (pid = waitpid(-1, &status, 0)) > 0;) {
        if (router.child_ended(pid, status)) ++router_children;
        if (mail_out.child_ended(pid)) ++mail_children;
    }
    setenv("PATH", path.c_str(), 1);
    // The router's four children are the two folder copies, lp and the command; the two mails are
    // MailOut's.
    EXPECT_EQ(router_children, 4);
    EXPECT_FALSE(router.busy());
    EXPECT_EQ(mail_children, 2);

    EXPECT_FALSE(std::filesystem::exists(d + "wrong"));
    EXPECT_EQ(read_text(d + "share/fax-" + name + ".pdf"), "%PDF-1.4 the fax\n");
    EXPECT_EQ(read_text(d + "lp.args"), "-d\nfront-desk\n" + folder + "/fax.pdf\n");
    // "--" ends the options, so the caller's "-e" arrives as data; the empty line is the called
    // number, which was never given, and the escape byte in the identifier arrives as '?'.
    EXPECT_EQ(read_text(d + "command.args"),
              "--\n" + folder + "/fax.pdf\n" + name + "\n2\nreceived\n/dev/ttyS1\n-e 555 0100\n\nACME?[31m;rm -rf\n");
    std::vector<std::string> recipients;
    for (const auto& e : std::filesystem::directory_iterator(d)) {
        const std::string file = e.path().filename().string();
        if (file.rfind("mail.", 0) != 0) continue;
        const std::string text = read_text(e.path().string());
        const std::size_t to = text.find("\nTo: ");
        ASSERT_NE(to, std::string::npos) << text;
        // The address is taken from the To: header, between "To: " and the end of that line.
        recipients.push_back(text.substr(to + 5, text.find('\n', to + 1) - to - 5));
        EXPECT_NE(text.find("application/pdf"), std::string::npos);
    }
    std::sort(recipients.begin(), recipients.end());
    EXPECT_EQ(recipients, (std::vector<std::string>{"ann@example.org", "bob@example.org"}));
    // Delivery copies the fax and leaves the received PDF in place.
    EXPECT_TRUE(std::filesystem::exists(folder + "/fax.pdf"));
}

}  // namespace
}  // namespace kivo

// kivoline's command line: what each option sets, and the one-line message
// and status of each mistake.
#include "line/options.h"

#include <getopt.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::line {
namespace {

struct Parsed {
    int status = 0;
    std::string message;  // the first line on standard error
    Options options;
};

Parsed parse(const std::string& command_line) {
    std::vector<std::string> words{"kivoline"};
    std::istringstream in(command_line);
    for (std::string w; in >> w;) words.push_back(w);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    Parsed p;
    optind = 0;  // getopt starts over
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    p.status = parse_options(static_cast<int>(words.size()), argv.data(), p.options);
    testing::internal::GetCapturedStdout();
    p.message = testing::internal::GetCapturedStderr();
    p.message = p.message.substr(0, p.message.find('\n'));
    return p;
}

TEST(KivolineOptions, EachOptionSetsItsField) {
    Parsed p = parse(
        "--receive in.tif -l /tmp/a -o busy,no-answer,answer -n -30 -S 7 -d 100 -i FAR "
        "-m v17,v27 -1 -k -v -v");
    ASSERT_EQ(p.status, 0) << p.message;
    const Options& o = p.options;
    EXPECT_EQ(o.mode, Mode::receive);
    EXPECT_EQ(o.file, "in.tif");
    EXPECT_EQ(o.link_a, "/tmp/a");
    EXPECT_EQ(o.outcome, Outcome::busy);
    EXPECT_EQ(o.later_outcomes, (std::vector<Outcome>{Outcome::no_answer, Outcome::answer}));
    ASSERT_TRUE(o.noise.has_value());
    EXPECT_EQ(*o.noise, -30.0f);
    EXPECT_EQ(o.noise_seed, 7);
    EXPECT_EQ(o.delay_ms, 100);
    EXPECT_EQ(o.ident, "FAR");
    EXPECT_EQ(o.far_modems, 5);
    EXPECT_TRUE(o.far_one_d);
    EXPECT_TRUE(o.keep);
    EXPECT_EQ(o.verbosity, log_call + 2);

    p = parse("-2 out.tif --bad 2,3 --retrain=4 -q");
    ASSERT_EQ(p.status, 0) << p.message;
    EXPECT_EQ(p.options.mode, Mode::class2);
    EXPECT_EQ(p.options.bad, (std::set<int>{2, 3}));
    EXPECT_EQ(p.options.retrain, (std::set<int>{4}));
    EXPECT_EQ(p.options.verbosity, log_error);

    p = parse("-p --link-b /tmp/b -o hangup-in-page -s doc.tif -c 3");
    EXPECT_EQ(p.message, "kivoline: choose one far end");
    p = parse("--send doc.tif --calls 3 -o hangup-in-page,busy");
    ASSERT_EQ(p.status, 0) << p.message;
    EXPECT_EQ(p.options.mode, Mode::send);
    EXPECT_EQ(p.options.calls, 3);
    EXPECT_EQ(p.options.outcome, Outcome::hangup_in_page);

    p = parse("--pair -L /tmp/b");
    ASSERT_EQ(p.status, 0) << p.message;
    EXPECT_EQ(p.options.mode, Mode::pair);
    EXPECT_EQ(p.options.link_b, "/tmp/b");
    EXPECT_TRUE(p.options.file.empty());

    EXPECT_EQ(parse("-h --no-such").status, -1);
}

TEST(KivolineOptions, MistakesGiveOneLineAndStatusTwo) {
    const struct {
        const char* command_line;
        const char* message;
    } cases[] = {
        {"", "choose a far end: --receive, --send, --pair or --class2"},
        {"-r a.tif -s b.tif", "choose one far end"},
        {"-r a.tif extra", "unexpected argument: extra"},
        {"-r a.tif --no-such", "unknown option: --no-such"},
        {"-r a.tif -x", "unknown option: -x"},
        {"-r a.tif -d", "missing value for an option: -d"},
        {"-r a.tif --ident", "missing value for an option: --ident"},
        {"-r a.tif -o maybe", "unknown outcome: maybe"},
        {"-r a.tif -o busy,", "unknown outcome: busy,"},
        {"-r a.tif -n -91", "noise level must be -90 to 0 dBm0: -91"},
        {"-r a.tif -n 1", "noise level must be -90 to 0 dBm0: 1"},
        {"-r a.tif -S -1", "seed must be 0 to 1000000: -1"},
        {"-r a.tif -d 2001", "delay must be 0 to 2000 ms: 2001"},
        {"-r a.tif -d 5ms", "delay must be 0 to 2000 ms: 5ms"},
        {"-r a.tif -i 123456789012345678901", "the identifier has at most 20 characters"},
        {"-r a.tif -m v34", "expected modulations like v27,v29: v34"},
        {"-2 a.tif -b 0", "expected page numbers like 1,3: 0"},
        {"-2 a.tif -t 1,x", "expected page numbers like 1,3: 1,x"},
        {"-s a.tif -c 1001", "calls must be 1 to 1000: 1001"},
        {"-r a.tif -L /tmp/b", "--link-b needs --pair"},
        {"-2 a.tif -o busy,answer", "a list of outcomes needs --receive, --pair or --send with --calls"},
        {"-s a.tif -o busy,answer", "a list of outcomes needs --receive, --pair or --send with --calls"},
        {"-r a.tif -c 2", "--calls needs --send"},
        {"-p -o answer,hangup-in-page", "hangup-in-page needs --send or --receive"},
        {"-r a.tif -P 0", "the page to cut must be 1 to 1000: 0"},
        {"-p -o hangup-after-b", "hangup-after-b needs a far fax machine, not --pair"},
        {"-r a.tif -b 1", "--bad and --retrain need --class2"},
    };
    for (const auto& c : cases) {
        Parsed p = parse(c.command_line);
        EXPECT_EQ(p.status, 2) << c.command_line;
        EXPECT_EQ(p.message, std::string("kivoline: ") + c.message) << c.command_line;
    }
}

}  // namespace
}  // namespace kivo::line

// kivorec's command line, the names of its raw page and output files, and
// the memory rule of its start-up.
#include "receive/command_line.h"
#include "receive/page_names.h"
#include "receive/receive_blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo {
namespace {

bool parse(ReceiveRun& run, std::vector<const char*> words) {
    words.insert(words.begin(), "kivorec");
    std::string bad_option;
    return read_command_line(run, static_cast<int>(words.size()), words.data(), bad_option);
}

TEST(ReceiveCommandLine, MinusENamesTheProgramRunAfterEachCall) {
    struct Case {
        std::vector<const char*> words;
        bool accepted;
        const char* program;
        const char* name;
    };
    const Case cases[] = {
        {{"-e", "/usr/local/bin/mail-fax", "-P", "in"}, true, "/usr/local/bin/mail-fax", "in"},
        {{"-email-fax", "in"}, true, "mail-fax", "in"},
        // The word after -e is the program even when it looks like an option.
        {{"-e", "-P", "in"}, true, "-P", "in"},
        {{"in", "-e"}, false, "", "in"},
        {{"-e", ""}, false, "", ""},
    };
    for (const Case& c : cases) {
        ReceiveRun run;
        EXPECT_EQ(parse(run, c.words), c.accepted) << c.words.front();
        if (!c.accepted) continue;
        EXPECT_EQ(run.fax_command, c.program);
        EXPECT_EQ(run.input_name, c.name);
    }
}

TEST(ReceiveCommandLine, OptionsAreJudgedByTheirSecondCharacter) {
    ReceiveRun run;
    ASSERT_TRUE(parse(run, {"-convert", "-f", "-r", "-2", "-n", "-d", "fax07.fxr", "second", "third"}));
    EXPECT_EQ(run.convert_only, 1);
    EXPECT_EQ(run.output_format, output_mh);
    EXPECT_EQ(run.reverse_bits, 1);
    EXPECT_EQ(run.font_size, 24);
    EXPECT_EQ(run.no_delay, 1);
    EXPECT_EQ(run.input_name, "fax07.fxr");

    ReceiveRun later;
    ASSERT_TRUE(parse(later, {"-f", "-p", "-2", "-1"}));  // the last of a pair wins
    EXPECT_EQ(later.output_format, output_pcx);
    EXPECT_EQ(later.font_size, 16);
    EXPECT_EQ(later.input_name, "");
}

TEST(ReceiveCommandLine, UnknownOrUpperCaseOptionsAreUsageErrors) {
    for (const char* word : {"-C", "-x", "-", "-F", "--c"}) {
        ReceiveRun run;
        EXPECT_FALSE(parse(run, {word, "x"})) << word;
    }
}

TEST(ReceiveCommandLine, UsageNamesTheWrongOptionAndPointsToTheReadme) {
    // The block as the program always gave it, then what went wrong (the
    // user's own word, with control characters made inert) and where the
    // Linux options and the manual page are.
    const std::string readme =
        "See \"Receiving a fax\" in README.md for every option of kivorec on Linux\n"
        "The manual page tells more: man kivorec\n";
    const struct {
        const char* words[2];
        std::string added;
    } rows[] = {
        {{"-x", "page.fxr"}, "Unknown option -x\n" + readme},
        {{"-t", "-\x1b[2J"}, "Unknown option -?[2J\n" + readme},
        {{"--help", nullptr}, readme},  // asked for, not wrong
    };
    for (const auto& row : rows) {
        std::vector<const char*> argv = {"kivorec"};
        for (const char* word : row.words)
            if (word != nullptr) argv.push_back(word);
        ReceiveRun run;
        std::string bad_option;
        ASSERT_FALSE(read_command_line(run, static_cast<int>(argv.size()), argv.data(), bad_option));
        EXPECT_EQ(receive_usage(bad_option), receive_usage_text + row.added) << row.words[0];
    }
    EXPECT_EQ(receive_usage(""), receive_usage_text + readme);  // -c without a name
}

// Names in receive mode: base from the given name (or "temp"), 5 characters
// of it before the three-digit page number, extension fxr.
TEST(ReceivePageNames, ReceiveModeNamesPagesAfterTheBase) {
    struct Case {
        const char* given;
        int format;
        int page;
        const char* raw;
        const char* output;
    };
    const Case cases[] = {
        {"", output_pcx, 1, "temp001.fxr", "temp001.pcx"},
        {"", output_pcx, 3, "temp003.fxr", "temp003.pcx"},
        {"office", output_mh, 1, "offic001.fxr", "offic001.fax"},
        {"faxpages", output_pcx, 1, "faxpa001.fxr", "faxpa001.pcx"},
        // UTF-8 names keep whole characters: five of them, not five bytes.
        {"\xC3\xA9t\xC3\xA9s-2026", output_pcx, 1, "\xC3\xA9t\xC3\xA9s-001.fxr", "\xC3\xA9t\xC3\xA9s-001.pcx"},
        {"week.52.fxr", output_pcx, 2, "week002.fxr", "week002.pcx"},
        {".hidden", output_pcx, 1, ".hidd001.fxr", ".hidd001.pcx"},
        {"in/coming/calls.fxr", output_pcx, 1, "in/coming/calls001.fxr", "in/coming/calls001.pcx"},
    };
    for (const Case& c : cases) {
        ReceiveRun run;
        run.input_name = c.given;
        run.output_format = c.format;
        make_base_name(run);
        EXPECT_EQ(raw_page_name(run, c.page), c.raw) << c.given;
        EXPECT_EQ(output_page_name(run, c.page), c.output) << c.given;
    }
}

// Names in convert mode: the given name's own numbering style and extension,
// and the page range it selects.
TEST(ReceivePageNames, ConvertModeKeepsTheNumberingOfTheGivenName) {
    struct Case {
        const char* given;
        int format;
        int first_page, last_page;
        const char* first_raw;
        const char* first_output;
        const char* next_raw;  // the name of the following page of a series
    };
    const Case cases[] = {
        {"temp001.fxr", output_pcx, 1, 1000, "temp001.fxr", "temp001.pcx", "temp002.fxr"},
        {"offic001.fxr", output_mh, 1, 1000, "offic001.fxr", "offic001.fax", "offic002.fxr"},
        {"fax12.fxr", output_pcx, 12, 100, "fax12.fxr", "fax12.pcx", "fax13.fxr"},
        {"fax7.fxr", output_pcx, 7, 10, "fax7.fxr", "fax7.pcx", "fax8.fxr"},
        {"page.fxr", output_pcx, 1, 1, "page.fxr", "page.pcx", nullptr},
        {"page.fxr", output_mh, 1, 1, "page.fxr", "page.fax", nullptr},
        // A fourth digit belongs to the name.
        {"scan1234.raw", output_pcx, 234, 1000, "scan1234.raw", "scan1234.pcx", "scan1235.raw"},
        // A name of digits only is a series without a name in front.
        {"12.fxr", output_pcx, 12, 100, "12.fxr", "12.pcx", "13.fxr"},
        // No extension: no page number either, and the name is used as given.
        {"page07", output_pcx, 1, 1, "page07", "page07.pcx", nullptr},
        {".fxr", output_pcx, 1, 1, ".fxr", ".fxr.pcx", nullptr},
        // A directory part is kept and a long name is not cut.
        {"faxes/fax07.fxr", output_pcx, 7, 100, "faxes/fax07.fxr", "faxes/fax07.pcx", "faxes/fax08.fxr"},
        {"old.d/quarterly-report.fxr", output_pcx, 1, 1, "old.d/quarterly-report.fxr", "old.d/quarterly-report.pcx",
         nullptr},
    };
    for (const Case& c : cases) {
        ReceiveRun run;
        run.convert_only = 1;
        run.input_name = c.given;
        run.output_format = c.format;
        make_base_name(run);
        convert_naming(run);
        EXPECT_EQ(run.page_no + 1, c.first_page) << c.given;
        EXPECT_EQ(run.last_page, c.last_page) << c.given;
        EXPECT_EQ(raw_page_name(run, run.page_no + 1), c.first_raw) << c.given;
        EXPECT_EQ(output_page_name(run, run.page_no + 1), c.first_output) << c.given;
        if (c.next_raw != nullptr) {
            EXPECT_EQ(raw_page_name(run, run.page_no + 2), c.next_raw) << c.given;
        }
    }
}

TEST(ReceiveMemory, VerdictDependsOnTheModeAndTheBlocksObtained) {
    struct Case {
        int blocks;
        bool convert;
        MemoryVerdict verdict;
    };
    const Case cases[] = {
        {40, false, MemoryVerdict::enough},
        {39, false, MemoryVerdict::may_not_be_enough},
        {16, false, MemoryVerdict::may_not_be_enough},
        {15, false, MemoryVerdict::not_enough},
        {0, false, MemoryVerdict::not_enough},
        {40, true, MemoryVerdict::enough},
        {3, true, MemoryVerdict::enough},
        {2, true, MemoryVerdict::not_enough},
    };
    for (const Case& c : cases)
        EXPECT_EQ(memory_verdict(c.blocks, c.convert), c.verdict) << c.blocks << (c.convert ? " convert" : "");
}

}  // namespace
}  // namespace kivo

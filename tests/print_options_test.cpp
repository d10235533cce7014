// The Fax printer's job options, as CUPS hands them to the backend: read
// with libcups's own parser, then checked. Hostile values (control
// characters, words that kivoq would read as options, broken UTF-8, sizes
// past the limits) are refused with their reason; good ones become
// kivoq send's words.
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "print/print_options.h"

namespace kivo {
namespace {

std::vector<std::pair<std::string, std::string>> parsed(const std::string& text) {
    cups_option_t* options = nullptr;
    const int count = cupsParseOptions(text.c_str(), 0, &options);
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < count; ++i) out.emplace_back(options[i].name, options[i].value);
    cupsFreeOptions(count, options);
    return out;
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : "|") + w;
    return out;
}

TEST(PrintOptions, BecomeKivoqWordsOrAreRefusedWithTheirReason) {
    struct Case {
        std::string options;
        std::string words;  // kivoq send's words, "|" between them; empty when refused
        std::string error;  // a part of the refusal
    };
    const std::string long_number(65, '5');
    const std::vector<Case> cases{
        {"fax-number=5551234", "--|/dev/fd/3|5551234", ""},
        {"fax-number='555 1234' copies=2 media=a4", "--|/dev/fd/3|555 1234", ""},
        {"fax-number=Anna", "--|/dev/fd/3|Anna", ""},
        // A print dialog's custom texts, the description's defaults.
        {"FaxNumber=Custom.5551234 FaxTo=Custom.Ann FaxCompany=None", "--to=Ann|--|/dev/fd/3|5551234", ""},
        {"fax-number=1 fax-send-time=10:00 fax-regarding='Order 42' fax-comment=x",
         "-a|10:00|--regarding=Order 42|--comment=x|--|/dev/fd/3|1", ""},
        // A cover value is its option's, whatever it starts with.
        {"fax-number=1 fax-to=--help", "--to=--help|--|/dev/fd/3|1", ""},
        {"", "", "no fax number"},
        {"FaxNumber=None fax-to=Ann", "", "no fax number"},
        {"fax-number=-e/bin/sh", "", "may not start with '-'"},
        {"fax-number=1 fax-send-time=--help", "", "may not start with '-'"},
        {"fax-number='555\x01'", "", "control character"},
        {"fax-number=1 fax-from='Ann\nX-Header: 1'", "", "control character"},
        {"fax-number=1 fax-to='\x1b[2J'", "", "control character"},
        {"fax-number=1 fax-to=\xff\xfe", "", "no UTF-8"},
        {"fax-number=" + long_number, "", "at most 64 bytes"},
        {"fax-number=1 fax-comment=" + std::string(201, 'c'), "", "at most 200 bytes"},
        {"fax-number=1 FaxNumber=Custom.2", "", "given twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        PrintOptions options;
        std::string error;
        const bool ok = read_print_options(parsed(c.options), options, error);
        EXPECT_EQ(ok, c.error.empty()) << error;
        if (ok)
            EXPECT_EQ(joined(kivoq_send_words(options, "/dev/fd/3")), c.words);
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(PrintOptions, MessagesForTheJobStateAreOneLineOfPrintableAscii) {
    EXPECT_EQ(printable_line("kivoq: 555;ATZ\x1b[2J\r\x7f\xc3\xa9", 100), "kivoq: 555;ATZ?[2J????");
    EXPECT_EQ(printable_line(std::string(600, 'x'), 500).size(), 500u);
}

}  // namespace
}  // namespace kivo

// Cover pages: the template filled from the sender's fields without ever
// reading a value as template text, cut to one page; the fields as kivoq
// takes them, as the control socket reads them and as a mail gives them;
// and a prepared job whose first page is the cover, read back by OCR.
#include "document/cover_page.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "document/page_png.h"
#include "mail/mail2fax_cover.h"
#include "mail/mail2fax_message.h"
#include "service/cover_options.h"
#include "service/full_name.h"
#include "service/messages.h"
#include "service/prepare_child.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

// Fax number, date and a page count of 3: the values that {fax}, {date} and {pages} become in the
// cases below.
const CoverFacts facts{"+49 30 1234", "2026-12-14 09:30", 3};

// Fields are given in the order to, company, from, regarding, comments. Values are put in a single
// pass, so "{from}" inside the to value is not replaced again, and in "{{to}}" only the inner name
// is filled, giving "{Ann}".
TEST(CoverTemplate, FieldsAreFilledOnceAndValuesStayLiteral) {
    // 50 bytes over the limit, so the expected value is exactly cover_field_max x's.
    const std::string long_name(cover_field_max + 50, 'x');
    const struct {
        const char* what;
        std::string template_text;
        CoverFields fields;
        std::string filled;
    } cases[] = {
        {"every field",
         "{to}|{company}|{from}|{regarding}|{comments}|{pages}|{date}|{fax}",
         {"Ann", "Acme", "Bo", "Offer", "See below"},
         "Ann|Acme|Bo|Offer|See below|3|2026-12-14 09:30|+49 30 1234"},
        {"missing fields are empty", "To: {to}.\nRe: {regarding}.", {}, "To: .\nRe: ."},
        {"a field in a value stays as written", "{to} / {from}", {"{from}", "", "Bo {to}", "", ""}, "{from} / Bo {to}"},
        {"unknown names and lone braces stay",
         "{nobody} { {to {{to}} }",
         {"Ann", "", "", "", ""},
         "{nobody} { {to {Ann} }"},
        {"a value is cut to its length", "{to}", {long_name, "", "", "", ""}, std::string(cover_field_max, 'x')},
        {"controls become spaces, lines only in comments",
         "{to}|{comments}",
         {"A\tB\x1b[2J\nC", "", "", "", "one\r\ntwo\fthree"},
         "A B [2J C|one\ntwo three"},
        {"bad UTF-8 and C1 controls become spaces",
         "{company}",
         {"", "Caf\xc3\xa9 \xff\xc2\x85!", "", "", ""},
         "Caf\xc3\xa9   !"},
        {"a cut never splits a character",
         "{to}",
         {std::string(cover_field_max - 1, 'a') + "\xc3\xa9", "", "", "", ""},
         std::string(cover_field_max - 1, 'a')},
    };
    // Tab, newline and escape in to each become one space, while comments keep lines, "\r\n"
    // turning into "\n" and a form feed into a space; "\xff" and the two-byte C1 character each
    // become one space, so with the value's own space three spaces stand before "!". In the last
    // case the two-byte character straddles the limit and is dropped whole.
    for (const auto& c : cases) EXPECT_EQ(fill_cover_template(c.template_text, c.fields, facts), c.filled) << c.what;
}

// Columns count characters, and breaks go at spaces: at 9 columns "one two" is 7 wide and adding "
// three" would make 13, so the line breaks; "three four" is 10, so it breaks again. Every kept
// line ends in "\n".
TEST(CoverTemplate, TheFilledTextIsCutToOnePage) {
    const struct {
        const char* what;
        std::string text;
        int columns, lines;
        std::string fitted;
    } cases[] = {
        {"short lines stay", "a\nb\n", 10, 5, "a\nb\n"},
        {"long lines break at a space", "one two three four", 9, 5, "one two\nthree\nfour\n"},
        {"a word longer than a line is cut", "abcdefghij", 4, 5, "abcd\nefgh\nij\n"},
        {"characters, not bytes, are counted", "\xc3\xa9\xc3\xa9\xc3\xa9", 2, 5, "\xc3\xa9\xc3\xa9\n\xc3\xa9\n"},
        {"lines past the page are left off", "1\n2\n3\n4\n", 10, 2, "1\n2\n"},
        {"trailing blank lines go", "a\n\n\n", 10, 5, "a\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(fit_cover_page(c.text, c.columns, c.lines), c.fitted) << c.what;
}

TEST(CoverTemplate, TheSettingsFolderMayHoldItsOwn) {
    test::TempDir dir;
    std::string text, error;
    // With no template file in the folder, the built-in default comes back.
    ASSERT_TRUE(read_cover_template(dir.path(), text, error)) << error;
    EXPECT_EQ(text, default_cover_template()) << "none there: the default";

    std::ofstream(dir.path() + cover_template_name) << "Re: {regarding}\n";
    ASSERT_TRUE(read_cover_template(dir.path(), text, error)) << error;
    EXPECT_EQ(text, "Re: {regarding}\n");

    // One byte past cover_template_max is refused with an error mentioning "longer than".
    std::ofstream(dir.path() + cover_template_name) << std::string(cover_template_max + 1, 'x');
    EXPECT_FALSE(read_cover_template(dir.path(), text, error));
    EXPECT_NE(error.find("longer than"), std::string::npos) << error;

    // The template installed with kivo is the one built in.
    ASSERT_TRUE(read_cover_template(KIVO_SOURCE_DIR, text, error)) << error;
    EXPECT_EQ(text, default_cover_template());
}

// The text before the first comma, trimmed at both ends; "&" becomes the login name with a capital
// first letter ("bob" gives "Bob"), while inner spaces stay.
TEST(CoverSender, TheFullNameIsTheFirstPartOfGecos) {
    const struct {
        const char* gecos;
        const char* name;
    } cases[] = {
        {"Ann Smith,Room 4,555-1234,,", "Ann Smith"},
        {"&  Jones", "Bob  Jones"},
        {"", ""},
        {",,,", ""},
        {"  Padded  ", "Padded"},
    };
    for (const auto& c : cases) EXPECT_EQ(gecos_full_name(c.gecos, "bob"), c.name) << c.gecos;
}

// taken is the number of words used: 1 for --cover or --name=value, 2 for a name and its own
// value, 0 for an option that is not about the cover, and -1 with an error for a missing or
// overlong value. An escape in --from becomes a space; a newline in --comment stays.
TEST(CoverOptionsOfKivoq, EachOptionFillsItsFieldAndAsksForTheCover) {
    const struct {
        std::vector<std::string> words;
        int taken;
        bool wanted;
        CoverFields fields;
    } cases[] = {
        {{"--cover"}, 1, true, {}},
        {{"--to", "Ann"}, 2, true, {"Ann", "", "", "", ""}},
        {{"--company=Acme Ltd"}, 1, true, {"", "Acme Ltd", "", "", ""}},
        {{"--from", "Bo\x1b"}, 2, true, {"", "", "Bo ", "", ""}},
        {{"--regarding", "Offer"}, 2, true, {"", "", "", "Offer", ""}},
        {{"--comment", "Call\nme"}, 2, true, {"", "", "", "", "Call\nme"}},
        {{"-e", "x"}, 0, false, {}},
        {{"--to"}, -1, false, {}},
        {{"--to", std::string(cover_field_max + 1, 'a')}, -1, false, {}},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv;
        for (const std::string& w : c.words) argv.push_back(const_cast<char*>(w.c_str()));
        CoverOptions cover;
        std::string error;
        EXPECT_EQ(take_cover_option(static_cast<int>(argv.size()), argv.data(), 0, cover, error), c.taken)
            << c.words[0];
        EXPECT_EQ(cover.wanted, c.wanted) << c.words[0];
        EXPECT_EQ(cover.fields.from, c.fields.from) << c.words[0];
        EXPECT_EQ(cover.fields.to + cover.fields.company + cover.fields.regarding + cover.fields.comments,
                  c.fields.to + c.fields.company + c.fields.regarding + c.fields.comments)
            << c.words[0];
        // An error is set exactly when the option was refused.
        EXPECT_EQ(error.empty(), c.taken >= 0) << c.words[0];
    }

    // Comments given again are further lines.
    std::vector<std::string> words = {"--comment", "one", "--comment", "two"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    CoverOptions cover;
    std::string error;
    // The second call starts at index 2 on the same CoverOptions, so its comment is added after
    // the first one, on a new line.
    ASSERT_EQ(take_cover_option(4, argv.data(), 0, cover, error), 2);
    ASSERT_EQ(take_cover_option(4, argv.data(), 2, cover, error), 2);
    EXPECT_EQ(cover.fields.comments, "one\ntwo");
}

TEST(CoverMessage, TheCoverObjectIsReadWithItsTypesAndSizes) {
    Request sent;
    sent.op = "send";
    sent.number = "5551234";
    sent.files = {"a.txt"};
    sent.cover = true;
    sent.cover_fields = {"Ann", "Acme", "Bo", "Offer", "Two\nlines"};
    Request read;
    std::string error;
    // A round trip: request_json writes the cover fields and read_request takes them back.
    ASSERT_TRUE(read_request(request_json(sent).dump(), read, error)) << error;
    EXPECT_TRUE(read.cover);
    EXPECT_EQ(read.cover_fields.company, "Acme");
    EXPECT_EQ(read.cover_fields.comments, "Two\nlines");

    sent.cover = false;
    ASSERT_TRUE(read_request(request_json(sent).dump(), read, error)) << error;
    // With cover false, no cover object is written, and reading it back gives no cover.
    EXPECT_FALSE(read.cover) << "no object: no cover page";

    const std::string head = R"({"op":"send","number":"1","files":["a"],"cover":)";
    const struct {
        std::string cover;
        const char* error;
    } bad[] = {
        {"\"yes\"", "cover: not a JSON object"},
        {R"({"to":5})", "cover: to"},
        {R"({"from":["x"]})", "cover: from"},
        {R"({"regarding":")" + std::string(cover_field_max + 1, 'r') + "\"}", "cover: regarding"},
        {R"({"comments":")" + std::string(cover_comments_max + 1, 'c') + "\"}", "cover: comments"},
    };
    for (const auto& c : bad) {
        EXPECT_FALSE(read_request(head + c.cover + "}", read, error)) << c.cover;
        // rfind at position 0 checks that the error begins with the expected prefix, which names
        // the field that was wrong.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

// The text, trimmed of surrounding blanks and newlines, is kept as the comments unless it exceeds
// cover_comments_max bytes or mail_cover_comment_lines lines; then a fixed note replaces it and
// text_follows is set. A subject that gave the number leaves regarding empty.
TEST(CoverByMail, FromAndSubjectFillTheSenderAndRegarding) {
    const std::string long_text(cover_comments_max + 1, 'x');
    std::string many_lines;
    // The loop runs mail_cover_comment_lines + 1 times: one line past the limit.
    for (int i = 0; i <= mail_cover_comment_lines; ++i) many_lines += "line\n";
    const struct {
        const char* what;
        std::string subject;
        bool subject_is_number;
        std::string text;
        std::string regarding, comments;
        bool follows;
    } cases[] = {
        {"a short text is the comments", "Offer", false, "  Hello,\nsee attached.\n\n", "Offer",
         "Hello,\nsee attached.", false},
        {"no text", "Offer", false, "", "Offer", "", false},
        {"a subject that gave the number", "+49 30 1234", true, "Hi", "", "Hi", false},
        {"a long text follows the cover", "Offer", false, long_text, "Offer",
         "The mail's text follows on the next pages.", true},
        {"many lines follow the cover", "Offer", false, many_lines, "Offer",
         "The mail's text follows on the next pages.", true},
    };
    for (const auto& c : cases) {
        const MailCover cover = mail_cover("Ann Smith", c.subject, c.subject_is_number, c.text);
        EXPECT_EQ(cover.fields.from, "Ann Smith") << c.what;
        EXPECT_EQ(cover.fields.regarding, c.regarding) << c.what;
        EXPECT_EQ(cover.fields.comments, c.comments) << c.what;
        EXPECT_EQ(cover.text_follows, c.follows) << c.what;
    }

    // Read from a whole mail: the From header's name, else its address.
    const GMimeSession gmime;
    const struct {
        const char* from;
        const char* sender;
    } headers[] = {
        {"From: \"Ann Smith\" <ann@example.org>", "Ann Smith"},
        {"From: ann@example.org", "ann@example.org"},
        {"From: =?UTF-8?Q?Andr=C3=A9?= <a@example.org>", "Andr\xc3\xa9"},
    };
    // The sender is the display name, else the bare address; a name given as an encoded word comes
    // back decoded to UTF-8.
    for (const auto& h : headers) {
        const std::string mail =
            std::string(h.from) + "\r\nTo: 5551234@fax\r\nSubject: Offer\r\nContent-Type: text/plain\r\n\r\nHello\r\n";
        MailMessage message;
        std::string error;
        ASSERT_TRUE(read_mail_message(mail, 1 << 20, message, error)) << error;
        EXPECT_EQ(message.from, h.sender) << h.from;
        EXPECT_EQ(message.subject, "Offer");
    }
}

// The preparation run in a child, as kivod runs it; its pages' count.
int prepare(const std::string& folder, const std::vector<std::string>& documents, const PrepareJob& base) {
    // Documents are stored under stored_document_name numbered from 1, matching job.files set
    // below.
    for (std::size_t i = 0; i < documents.size(); ++i)
        std::ofstream(folder + "/" + stored_document_name(static_cast<int>(i) + 1)) << documents[i];
    PrepareJob job = base;
    job.folder = folder;
    job.files = static_cast<int>(documents.size());
    const pid_t pid = fork();
    // The child's exit status is run_prepare_child's result; any failure or abnormal end makes
    // prepare return -1 instead of a count.
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_WRONLY);
        _exit(run_prepare_child(job, null_fd));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? count_prepared_pages(folder) : -1;
}

// Whether `text` holds `expected` with at most one character in six read
// wrongly (dropped, added or changed): the fax font is not one tesseract
// knows, and it mistakes a letter now and then.
bool reads_as(const std::string& text, const std::string& expected) {
    // Sellers' edit distance of `expected` to the best-matching part of `text`.
    std::vector<std::size_t> row(expected.size() + 1);
    // row[j] is the cost of matching the first j characters of expected; row[0] is reset to 0 for
    // each character of text, so a match may begin anywhere in text.
    for (std::size_t j = 0; j <= expected.size(); ++j) row[j] = j;
    // Starts at expected.size(), which is the result when text is empty.
    std::size_t best = row.back();
    for (const char c : text) {
        std::size_t diagonal = row[0];
        row[0] = 0;
        for (std::size_t j = 1; j <= expected.size(); ++j) {
            // The three moves: a character of text left over, a character of expected missing, or
            // a pairing that costs 0 when the characters are equal and 1 when they differ.
            const std::size_t next = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (expected[j - 1] != c)});
            diagonal = row[j];
            row[j] = next;
        }
        best = std::min(best, row.back());
    }
    // Integer division: "To: Ann Smith", 13 characters, allows 2 faults; "Dear reader", 11
    // characters, allows 1.
    return best <= expected.size() / 6;
}

// A page file read back as text by tesseract; empty when it cannot be.
std::string page_text(const std::string& page_file, const std::string& scratch) {
    BitImage bits;
    double lines_per_inch = 0;
    std::string error;
    // Every failure returns "", which reads_as rejects for any non-empty expected text, since best
    // then stays expected.size().
    if (!read_page_file_bits(page_file, bits, lines_per_inch, error)) return "";
    // The page is drawn as a PNG, with 1728 as the width argument and its own line density, into
    // scratch.png; tesseract then writes its text to scratch.txt.
    std::ofstream(scratch + ".png", std::ios::binary) << page_png(bits, lines_per_inch, 1728);
    // Columns of text: the layout tesseract reads this page best in. The
    // font's zero has a dot that it takes for other digits, so checks
    // read back none.
    const std::string command = "tesseract " + scratch + ".png " + scratch + " --psm 4 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return "";
    std::ifstream in(scratch + ".txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(CoverPreparation, TheCoverIsTextWhateverItsValuesBeginWith) {
    // A template that begins with a field: the filled page begins with
    // the sender's value, which must never make it a document of another
    // kind (a PostScript program run by Ghostscript, a PDF refused).
    const struct {
        const char* what;
        std::string to;
    } cases[] = {
        {"plain", "Ann Smith"},
        {"PostScript of two pages", "%!PS showpage showpage"},
        {"EPS", "%!PS-Adobe-3.0 EPSF-3.0 showpage"},
        {"PDF", "%PDF-1.4 not a PDF"},
        {"PNM", "P1 1 1 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PrepareJob job;
        job.cover.wanted = true;
        job.cover.template_text = "{to}\nRegards\n";
        job.cover.fields.to = c.to;
        test::TempDir dir;
        // Two pages, the cover and the letter; c00 holds the cover's laid-out text, which must
        // begin with the to value byte for byte, showing the value was kept as text.
        EXPECT_EQ(prepare(dir.path(), {"Dear reader,\n"}, job), 2) << "the cover and the letter, one page each";
        const std::vector<std::uint8_t> laid_out = test::read_file(dir.path() + "c00");
        EXPECT_EQ(std::string(laid_out.begin(), laid_out.end()).rfind(c.to, 0), 0u);
    }
}

TEST(CoverPreparation, TheCoverIsPageOneWithItsFieldsAndCountsInThePages) {
    // Skipped where tesseract is not installed.
    if (std::system("command -v tesseract >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tesseract";
    const std::string letter = "Dear reader,\n\nthe figures follow.\n";
    PrepareJob job;
    job.resolution = Resolution::fine;
    job.cover.wanted = true;
    job.cover.template_text = default_cover_template();
    job.cover.fields = {"Ann Smith", "Acme Widgets", "Bob Jones", "Quarterly figures {to}", "Please call me back."};
    // The page count given here is 0, yet the laid-out cover says 3: the preparation fills in the
    // total, and that total includes the cover.
    job.cover.facts = {"5551234", "2026-12-14 09:30", 0};

    test::TempDir plain_dir, cover_dir;
    ASSERT_EQ(prepare(plain_dir.path(), {letter, letter}, PrepareJob{}), 2);
    // The same two letters make 2 pages without a cover and 3 with one.
    ASSERT_EQ(prepare(cover_dir.path(), {letter, letter}, job), 3) << "one page more";
    const std::string text = page_text(cover_dir.path() + "p001.fax", cover_dir.path() + "ocr");
    // Regarding keeps "{to}" as written, because a value is never read as template text.
    for (const char* expected : {"To: Ann Smith", "Company: Acme Widgets", "From: Bob Jones",
                                 "Regarding: Quarterly figures {to}", "Please call me back", "this page included"})
        EXPECT_TRUE(reads_as(text, expected)) << expected << " not read in:\n" << text;
    // The font's digits are read least well: they are checked in the text
    // the page was laid out from.
    const std::vector<std::uint8_t> laid_out = test::read_file(cover_dir.path() + "c00");
    const std::string cover(laid_out.begin(), laid_out.end());
    for (const char* line : {"Date:       2026-12-14 09:30\n", "Fax:        5551234\n", "Pages:      3, this"})
        EXPECT_NE(cover.find(line), std::string::npos) << line << " not in:\n" << cover;
    EXPECT_TRUE(reads_as(page_text(cover_dir.path() + "p002.fax", cover_dir.path() + "ocr2"), "Dear reader"))
        << "the documents follow the cover";

    // Page files made earlier keep their place after the cover.
    test::TempDir fax_dir;
    // With fax_file set, the stored document is a page file made earlier and is taken as it
    // stands.
    PrepareJob fax_files = job;
    fax_files.fax_file = true;
    fax_files.resolution = Resolution::automatic;
    const std::vector<std::uint8_t> page = test::read_file(plain_dir.path() + "p001.fax");
    const std::string page_bytes(page.begin(), page.end());
    ASSERT_EQ(prepare(fax_dir.path(), {page_bytes}, fax_files), 2);
    // The earlier page comes through byte for byte as page two, and the cover counts 2 pages.
    EXPECT_EQ(test::read_file(fax_dir.path() + "p002.fax"), page);
    EXPECT_TRUE(reads_as(page_text(fax_dir.path() + "p001.fax", fax_dir.path() + "ocr"), "Company: Acme Widgets"));
    const std::vector<std::uint8_t> fax_cover = test::read_file(fax_dir.path() + "c00");
    EXPECT_NE(std::string(fax_cover.begin(), fax_cover.end()).find("Pages:      2, this"), std::string::npos);
}

}  // namespace
}  // namespace kivo

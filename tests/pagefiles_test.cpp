// Input files, page files and the page store: which files are found, what
// the page files are called and where they go, what is loaded for sending,
// and the messages of each failure.
#include "send/command_line.h"
#include "document/input_files.h"
#include "document/page_store.h"
#include "support/fax_decode.h"
#include "support/page_check.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kivo {
namespace {

namespace fs = std::filesystem;

// Writes in binary mode so the bytes land exactly as given, with no newline translation. The
// stream closes at the end of the statement, before any test reads the file.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string lines(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "line " + std::to_string(i + 1) + "\n";
    return text;
}

// Holds the result of one prepare_pages call together with everything it printed, so tests can
// compare the exact messages.
struct Prepared {
    bool ok;
    std::string output;
};

// Stdout is captured only around prepare_pages, so the text holds its messages and nothing printed
// while the document was made.
Prepared prepare(Document& doc) {
    testing::internal::CaptureStdout();
    const bool ok = prepare_pages(doc);
    return {ok, testing::internal::GetCapturedStdout()};
}

// The loaded page as one byte string.
std::vector<std::uint8_t> loaded(const PageStore& s) {
    // Takes page_full_blocks whole blocks, then page_tail_bytes of the block after them. That
    // block is read even when the tail is zero. With 2048-byte blocks, a page of 10000 bytes is
    // four full blocks and a tail of 1808 bytes.
    std::vector<std::uint8_t> bytes;
    for (int k = 0; k < s.page_full_blocks; ++k) bytes.insert(bytes.end(), s.blocks[k], s.blocks[k] + store_block_size);
    bytes.insert(bytes.end(), s.blocks[s.page_full_blocks], s.blocks[s.page_full_blocks] + s.page_tail_bytes);
    return bytes;
}

// prepare_pages writes every page file and leaves page one in the store. load_next_page then walks
// on to pages two and three.
TEST(PageFiles, ThreePageLetterGivesThreeNumberedFilesAndLoadsPageOne) {
    test::TempDir tmp;
    write_file(tmp.path() + "LETTER.TXT", lines(105));  // 45 lines a page with font 16
    Document doc = test::make_document(tmp.path(), 16, "LETTER.TXT");
    const Prepared run = prepare(doc);
    ASSERT_TRUE(run.ok) << run.output;
    EXPECT_EQ(run.output,
              "Processing file for faxing\n\nTotal pages 3\n"
              "Creating page 1 ... Written to file: LETTE001.fax\n"
              "Creating page 2 ... Written to file: LETTE002.fax\n"
              "Creating page 3 ... Written to file: LETTE003.fax\n");
    // Each page file must decode to the image drawn for that page, so a file with the right name
    // but the wrong content still fails.
    ASSERT_EQ(test::drawn_pages(doc).size(), 3u);
    for (int n = 1; n <= 3; ++n) {
        const std::string path = tmp.path() + page_file_name(doc.input, n);
        test::expect_decodes_as_drawn(path, test::drawn_pages(doc)[static_cast<std::size_t>(n) - 1]);
    }
    // There is no fourth file: the run makes one file for each page counted.
    EXPECT_FALSE(fs::exists(tmp.path() + "LETTE004.fax"));
    EXPECT_EQ(doc.render.page_total, 3);
    EXPECT_EQ(loaded(doc.store), read_whole_file(tmp.path() + "LETTE001.fax"));
    // Pages 2 and 3 follow, then the list ends and the store keeps page 3.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(load_next_page(doc));
    EXPECT_EQ(loaded(doc.store), read_whole_file(tmp.path() + "LETTE002.fax"));
    EXPECT_TRUE(load_next_page(doc));
    // The third load finds no page four. It returns false and prints that message, and the store
    // keeps page three rather than being emptied.
    EXPECT_FALSE(load_next_page(doc));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "File LETTER.TXT not found\n");
    EXPECT_EQ(loaded(doc.store), read_whole_file(tmp.path() + "LETTE003.fax"));
}

// The page file name is the name up to its first dot, cut to five characters, then a three-digit
// page number and ".fax". So "notes.v2.txt" gives "notes001.fax" and "A.TXT" gives "A001.fax".
TEST(PageFiles, NamesComeFromTheFilesOwnName) {
    const struct {
        const char* input;
        const char* first_page;
    } cases[] = {
        {"LETTER.TXT", "LETTE001.fax"},           {"README", "READM001.fax"},       {"A.TXT", "A001.fax"},
        {"quarterly-report.txt", "quart001.fax"}, {"notes.v2.txt", "notes001.fax"},
    };
    for (const auto& c : cases) {
        test::TempDir tmp;
        write_file(tmp.path() + c.input, "x\n");
        InputSearch in;
        in.input_spec = c.input;
        in.search_base = tmp.path();
        ASSERT_TRUE(find_next_input(in)) << c.input;
        EXPECT_EQ(in.found_name, c.input);
        EXPECT_EQ(page_file_name(in, 1), c.first_page);
    }
    // page_file_name works from page_base alone. "LETTER" is cut to five characters, and numbers
    // past 999 widen the field rather than wrap, giving "LETTE1000.fax".
    InputSearch in;
    in.page_base = "LETTER";
    EXPECT_EQ(page_file_name(in, 12), "LETTE012.fax");
    EXPECT_EQ(page_file_name(in, 1000), "LETTE1000.fax");

    // A name with wildcard characters that names a file is that file.
    {
        // Both files exist, so the exact name is taken. The second search returns false, which
        // shows that "notes1.txt" is not also matched as a pattern.
        test::TempDir tmp;
        write_file(tmp.path() + "notes1.txt", "x\n");
        write_file(tmp.path() + "notes[1].txt", "x\n");
        InputSearch in;
        in.input_spec = "notes[1].txt";
        in.search_base = tmp.path();
        ASSERT_TRUE(find_next_input(in));
        EXPECT_EQ(in.found_name, "notes[1].txt");
        EXPECT_FALSE(find_next_input(in));
    }

    // A long name is found whole, not cut to twelve characters.
    test::TempDir tmp;
    // page_base keeps eight characters, "quarterl", while the page file name uses only the first
    // five of them.
    write_file(tmp.path() + "quarterly-report.txt", "q\n");
    Document doc = test::make_document(tmp.path(), 16, "quarterly-report.txt");
    ASSERT_TRUE(prepare(doc).ok);
    test::expect_decodes_as_drawn(tmp.path() + "quart001.fax", test::drawn_pages(doc).at(0));
    EXPECT_EQ(doc.input.page_base, "quarterl");
}

// Pages are written into the directory that holds the input, not into the search base, and the
// store loads the first page from there.
TEST(PageFiles, SubDirectoryOfTheNameHoldsTheFileAndItsPages) {
    test::TempDir tmp;
    fs::create_directory(tmp.path() + "sub");
    write_file(tmp.path() + "sub/NOTE.TXT", "hello\n");
    Document doc = test::make_document(tmp.path(), 24, "sub/NOTE.TXT");
    ASSERT_TRUE(prepare(doc).ok);
    test::expect_decodes_as_drawn(tmp.path() + "sub/NOTE001.fax", test::drawn_pages(doc).at(0));
    EXPECT_FALSE(fs::exists(tmp.path() + "NOTE001.fax"));
    EXPECT_EQ(loaded(doc.store), read_whole_file(tmp.path() + "sub/NOTE001.fax"));
}

// Each case prints the opening line and then one message. A missing name, an empty name and a
// directory all read as not found with a leading bell character. A missing directory in the path
// has its own message, without the bell.
TEST(PageFiles, FailuresPrintTheirMessage) {
    test::TempDir tmp;
    write_file(tmp.path() + "EMPTY.TXT", "");
    // A file of carriage returns alone counts as no page, the same as an empty file.
    write_file(tmp.path() + "CR.TXT", "\r\r");
    fs::create_directory(tmp.path() + "adir.txt");
    const struct {
        const char* wanted;
        const char* message;
    } cases[] = {
        {"MISSING.TXT", "\aMISSING.TXT not found\n"},
        {"", "\a not found\n"},
        {"nosuch/LETTER.TXT", "No such sub-directory nosuch\n"},
        {"adir.txt", "\aadir.txt not found\n"},
        {"EMPTY.TXT", "Total pages 0\nNo page to fax in EMPTY.TXT\n"},
        {"CR.TXT", "Total pages 0\nNo page to fax in CR.TXT\n"},
    };
    for (const auto& c : cases) {
        Document doc = test::make_document(tmp.path(), 24, c.wanted);
        const Prepared run = prepare(doc);
        EXPECT_FALSE(run.ok) << c.wanted;
        EXPECT_EQ(run.output, std::string("Processing file for faxing\n\n") + c.message) << c.wanted;
    }
    // Counting an empty file to zero pages writes no page file.
    EXPECT_FALSE(fs::exists(tmp.path() + "EMPTY001.fax"));
}

// A directory with the page file's name blocks creating it. The message ends with the system's
// error text, and the run stops after "Creating page 1".
TEST(PageFiles, PageFileThatCannotBeCreatedEndsTheRun) {
    test::TempDir tmp;
    write_file(tmp.path() + "LETTER.TXT", "a\n");
    fs::create_directory(tmp.path() + "LETTE001.fax");  // in the way of the page file
    Document doc = test::make_document(tmp.path(), 24, "LETTER.TXT");
    const Prepared run = prepare(doc);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.output,
              "Processing file for faxing\n\nTotal pages 1\n"
              "Creating page 1 ... Can not write file LETTE001.fax to disk: Is a directory\n");
}

// A page file left from an earlier, longer letter has the next number but is not sent: loading
// stops after the pages this run made.
TEST(PageFiles, OlderPageFilesBeyondThisRunAreNotSent) {
    test::TempDir tmp;
    write_file(tmp.path() + "LETTER.TXT", "one page\n");
    write_file(tmp.path() + "LETTE002.fax", "left from a longer letter");
    Document doc = test::make_document(tmp.path(), 24, "LETTER.TXT");
    ASSERT_TRUE(prepare(doc).ok);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(load_next_page(doc));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "File LETTER.TXT not found\n");
    EXPECT_EQ(loaded(doc.store), read_whole_file(tmp.path() + "LETTE001.fax"));
    test::expect_decodes_as_drawn(tmp.path() + "LETTE001.fax", test::drawn_pages(doc).at(0));
}

// a.txt holds a form feed, so it makes two pages. Files are taken in name order, so a.txt comes
// before b.txt although b.txt was written first. page_total counts the pages of both files.
TEST(PageFiles, WildcardSendsEachTextInNameOrder) {
    test::TempDir tmp;
    write_file(tmp.path() + "b.txt", "b\n");
    write_file(tmp.path() + "a.txt", "a\n\fa2\n");
    Document doc = test::make_document(tmp.path(), 24, "*.txt");
    const Prepared run = prepare(doc);
    ASSERT_TRUE(run.ok) << run.output;
    // The store already holds the first page after prepare_pages. Each further load_next_page
    // appends one page until it returns false.
    std::vector<std::vector<std::uint8_t>> sent{loaded(doc.store)};
    testing::internal::CaptureStdout();
    while (load_next_page(doc)) sent.push_back(loaded(doc.store));
    // The captured text is dropped; only the loaded bytes matter here.
    testing::internal::GetCapturedStdout();
    const char* names[] = {"a001.fax", "a002.fax", "b001.fax"};
    EXPECT_EQ(doc.render.page_total, 3);  // the transmitters send all three
    ASSERT_EQ(sent.size(), 3u);
    ASSERT_EQ(test::drawn_pages(doc).size(), 3u);
    for (std::size_t p = 0; p < 3; ++p) {
        EXPECT_EQ(sent[p], read_whole_file(tmp.path() + names[p]));
        test::expect_decodes_as_drawn(tmp.path() + names[p], test::drawn_pages(doc)[p]);
    }
}

// `n` pages of one line each, parted by form feeds.
std::string form_fed_pages(int n) {
    // Every page ends in a form feed, the last one too. The "exactly the limit" case shows that
    // this trailing form feed adds no empty page.
    std::string text;
    for (int i = 0; i < n; ++i) text += "page " + std::to_string(i + 1) + "\n\f";
    return text;
}

// prepare_pages stops counting at the first page past max_pages and writes no page at all.
// page_total then holds the count of the file in hand. A thousand pages with a limit of five stop
// at six. Two files of two pages each with a limit of three stop at two, the count within b.txt. A
// max_pages of zero sets no limit.
TEST(PageFiles, PagesPastTheLimitStopTheCountingBeforeAnyPageIsWritten) {
    const struct {
        const char* what;
        int first, second;  // pages of a.txt and b.txt (0: no b.txt)
        int max_pages;
        bool made;
        int counted;  // the fax's pages, or the file's counted when counting stopped
    } cases[] = {
        {"exactly the limit", 3, 0, 3, true, 3},
        {"one page past it", 4, 0, 3, false, 4},
        {"two files together past it", 2, 2, 3, false, 2},
        {"two files within it", 1, 2, 3, true, 3},
        // A text of a thousand pages is counted to the first page past the
        // limit, not to its end.
        {"a long text stops at the first page past", 1000, 0, 5, false, 6},
        {"no limit", 20, 0, 0, true, 20},
    };
    for (const auto& c : cases) {
        test::TempDir tmp;
        write_file(tmp.path() + "a.txt", form_fed_pages(c.first));
        if (c.second > 0) write_file(tmp.path() + "b.txt", form_fed_pages(c.second));
        Document doc = test::make_document(tmp.path(), 16, "*.txt");
        doc.drawn_watch.reset();
        doc.max_pages = c.max_pages;
        const Prepared run = prepare(doc);
        EXPECT_EQ(run.ok, c.made) << c.what << "\n" << run.output;
        // past_max_pages is set exactly when the run fails, so the caller can tell this failure
        // apart from the others.
        EXPECT_EQ(doc.past_max_pages, !c.made) << c.what;
        EXPECT_EQ(doc.render.page_total, c.counted) << c.what;
        if (c.made) continue;
        // For this failure prepare_pages prints nothing past the opening line; the caller reports
        // it.
        EXPECT_EQ(run.output, "Processing file for faxing\n\n") << c.what << ": the caller says why";
        EXPECT_FALSE(fs::exists(tmp.path() + "a001.fax")) << c.what;
    }
}

// Both names give the base "repor", so both would write repor001.fax. The run is refused rather
// than letting the second text overwrite the first one's pages.
TEST(PageFiles, TextsThatWouldShareTheirPageFilesAreRefused) {
    test::TempDir tmp;
    write_file(tmp.path() + "report-march.txt", "march\n");
    write_file(tmp.path() + "report-may.txt", "may\n");
    Document doc = test::make_document(tmp.path(), 24, "report-*.txt");
    const Prepared run = prepare(doc);
    EXPECT_FALSE(run.ok);
    EXPECT_NE(run.output.find("\areport-march.txt and report-may.txt would share the page files repor001.fax\n"),
              std::string::npos)
        << run.output;
}

TEST(PageFiles, PageFilesNeverOverwriteAnInputOfTheRun) {
    // A received page file picked as a text names its own first page; in a
    // wildcard run a text's pages can name a later input.
    const struct {
        const char* wanted;
        const char* message;
    } cases[] = {
        {"offic001.fax", "Total pages 1\n\aThe page files of offic001.fax would overwrite offic001.fax\n"},
        {"a*", "Total pages 1\n\aThe page files of a.txt would overwrite a001.fax\n"},
    };
    for (const auto& c : cases) {
        test::TempDir tmp;
        const std::string kept = "MH data of a received page";
        write_file(tmp.path() + "offic001.fax", kept);
        write_file(tmp.path() + "a.txt", "a\n");
        write_file(tmp.path() + "a001.fax", kept);
        // "offic001.fax" as an input gives its own first page name. "a*" matches both a.txt and
        // a001.fax, and a.txt's first page would be a001.fax. In both cases one page is counted
        // before the refusal, and neither file is changed.
        Document doc = test::make_document(tmp.path(), 24, c.wanted);
        const Prepared run = prepare(doc);
        EXPECT_FALSE(run.ok) << c.wanted;
        EXPECT_EQ(run.output, std::string("Processing file for faxing\n\n") + c.message) << c.wanted;
        const std::vector<std::uint8_t> unchanged(kept.begin(), kept.end());
        EXPECT_EQ(read_whole_file(tmp.path() + "offic001.fax"), unchanged);
        EXPECT_EQ(read_whole_file(tmp.path() + "a001.fax"), unchanged);
    }
}

// A fax file type skips drawing. The file is loaded as it stands, no pages are counted and no
// "Total pages" line is printed.
TEST(PageFiles, PreparedPageFileIsSentUnchangedAsTheOnlyPage) {
    test::TempDir tmp;
    std::string data(100000, '\x5A');  // not MH data; nothing checks that
    write_file(tmp.path() + "scan.fax", data);
    Document doc = test::make_document(tmp.path(), 24, "scan.fax");
    doc.input.file_type = FileType::fax;
    const Prepared run = prepare(doc);
    ASSERT_TRUE(run.ok) << run.output;
    EXPECT_EQ(run.output, "Processing file for faxing\n\n");
    // The need is the size divided by the block size, plus two: 100000 / 2048 is 48, so the need
    // is 50 blocks.
    EXPECT_EQ(doc.store.largest_page_need, 100000 / 2048 + 2);
    EXPECT_EQ(loaded(doc.store), std::vector<std::uint8_t>(data.begin(), data.end()));
    EXPECT_EQ(doc.render.page_total, 0);
}

// largest_page_need only grows: noting 100 after a larger page leaves it as it was, and it never
// drops under the start value of 8. Above that it is size / 2048 + 2, so 40000 gives 19 + 2 = 21
// and 400000 gives 197. page_store_extend then raises block_count to at least the need, so the
// capacity covers the largest page.
TEST(PageStore, SizesToTheLargestPage) {
    const struct {
        long largest_page;
        int need, blocks;
    } cases[] = {
        {0, 8, 14},                            // the start value: two chunks and six font blocks
        {40000, 21, 22},                       // 19 full blocks: four chunks
        {2048 * 5, 8, 14},  {192512, 96, 98},  // 94 full blocks
        {400000, 197, 198},                    // larger pages get a larger store, not a cut page
    };
    for (const auto& c : cases) {
        PageStore s;
        ASSERT_TRUE(page_store_init(s));
        EXPECT_EQ(s.block_count, 8);
        note_page_size(s, c.largest_page);
        note_page_size(s, 100);
        EXPECT_EQ(s.largest_page_need, c.need);
        ASSERT_TRUE(page_store_extend(s));
        EXPECT_EQ(s.block_count, c.blocks) << c.largest_page;
        EXPECT_GE(page_store_capacity(s), c.largest_page);
    }
}

// The store is extended once before the loop. It must then grow by itself for the 100000-byte
// page, which needs 48 full blocks and a tail of 1696 bytes.
TEST(PageStore, LoadsBlocksAndTailAndNeverCutsAPage) {
    PageStore s;
    ASSERT_TRUE(page_store_init(s));
    ASSERT_TRUE(page_store_extend(s));
    const struct {
        long size;
        int full, tail;
    } cases[] = {{2048 * 5, 5, 0}, {10000, 4, 1808}, {0, 0, 0}, {2047, 0, 2047}, {100000, 48, 1696}};
    for (const auto& c : cases) {
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        std::vector<std::uint8_t> data(static_cast<std::size_t>(c.size));
        // Mixing in i / 2048 makes each block's bytes differ, so a block loaded into the wrong
        // place shows up.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 2048);
        if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
        // The write leaves the file position at the end, so the load must read the file from its
        // start by itself. An empty file also loads, with zero blocks and a zero tail.
        ASSERT_EQ(load_page_file(s, f), LoadResult::loaded);
        std::fclose(f);
        EXPECT_EQ(s.page_full_blocks, c.full) << c.size;
        EXPECT_EQ(s.page_tail_bytes, c.tail) << c.size;
        EXPECT_EQ(loaded(s), data) << c.size;
    }
    EXPECT_GE(s.block_count, 49);  // grew for the page of 100000 bytes
}

// Fields left out of a case keep the defaults set in the struct: no options, one file and an empty
// number.
TEST(CommandLine, OptionsFileAndNumber) {
    const struct {
        std::vector<const char*> args;
        ParseResult result;
        bool convert = false, fax = false;
        int font = 0;
        bool no_delay = false;
        const char* file = "";
        const char* number = "";
        std::size_t files = 1;
        bool dither = false;
    } cases[] = {
        {{"kivosend", "-c", "-2", "letter.txt"}, ParseResult::ok, true, false, 24, false, "letter.txt", ""},
        {{"kivosend", "-c1f", "page.fax"}, ParseResult::ok, true, true, 16, false, "page.fax", ""},
        {{"kivosend", "-n", "letter.txt", "+1 (555) 010-0,,9W*#"},
         ParseResult::ok,
         false,
         false,
         0,
         true,
         "letter.txt",
         "+1 (555) 010-0,,9W*#"},
        {{"kivosend", "--", "-odd.txt", "5550100"}, ParseResult::ok, false, false, 0, false, "-odd.txt", "5550100"},
        {{"kivosend", "-x", "letter.txt"}, ParseResult::usage},
        {{"kivosend", "-1", "-2", "letter.txt", "1"}, ParseResult::usage},
        {{"kivosend", "-c"}, ParseResult::usage},
        // Several files make one fax: with -c every word is a file.
        {{"kivosend", "-c", "cover.txt", "letter.pdf"}, ParseResult::ok, true, false, 0, false, "cover.txt", "", 2},
        {{"kivosend", "-g", "cover.txt", "scan.png", "letter.pdf", "5550100"},
         ParseResult::ok,
         false,
         false,
         0,
         false,
         "cover.txt",
         "5550100",
         3,
         true},
        {{"kivosend", "letter.txt"}, ParseResult::usage},
        {{"kivosend", "a", "b", "c"}, ParseResult::bad_number},
        {{"kivosend", "letter.txt", "555;ATH"}, ParseResult::bad_number},
        {{"kivosend", "letter.txt", "555\r0100"}, ParseResult::bad_number},
        {{"kivosend", "letter.txt", ""}, ParseResult::bad_number},
    };
    // Options can be combined in one word: "-c1f" is convert, font 16 and fax file. "--" ends the
    // options, so "-odd.txt" is taken as the file. A lone file without -c is a usage error. An
    // empty number, or one holding ';' or a carriage return, is refused.
    for (const auto& c : cases) {
        CommandLine cl;
        const ParseResult r = parse_command_line(static_cast<int>(c.args.size()), c.args.data(), cl);
        // The last word names the case in any failure message.
        SCOPED_TRACE(c.args.back());
        ASSERT_EQ(r, c.result);
        if (r != ParseResult::ok) continue;
        EXPECT_EQ(cl.convert_only, c.convert);
        EXPECT_EQ(cl.fax_file, c.fax);
        EXPECT_EQ(cl.font, c.font);
        EXPECT_EQ(cl.no_delay, c.no_delay);
        EXPECT_EQ(cl.file, c.file);
        EXPECT_EQ(cl.number, c.number);
        EXPECT_EQ(cl.files.size(), c.files);
        EXPECT_EQ(cl.dither, c.dither);
    }
    // With no words at all, the parse succeeds and turns on use_screen.
    CommandLine cl;
    const char* none[] = {"kivosend"};
    EXPECT_EQ(parse_command_line(1, none, cl), ParseResult::ok);
    EXPECT_TRUE(cl.use_screen);
}

}  // namespace
}  // namespace kivo

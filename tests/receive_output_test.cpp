// The MH page file of a decoded page, and what happens to an output file
// that is not finished: a page of one line, a file that cannot be created,
// a write that fails.
#include "receive/page_output.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace kivo {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test::read_file;

// Hands lines of the given codes to `out` as the decoder would.
void put_lines(PageOutput& out, const std::vector<std::vector<std::uint16_t>>& lines) {
    MhDecoder d;
    d.keep_runs = true;
    d.good_lines = 0;
    for (const auto& runs : lines) {
        d.run_count = static_cast<int>(runs.size());
        std::copy(runs.begin(), runs.end(), d.run_list.begin());
        page_out_line(out, d);
        ++d.good_lines;
    }
}

const std::vector<std::uint16_t> all_white = {1728, 0};                    // make-up 1728, terminating 0
const std::vector<std::uint16_t> odd_bits = {1728, 0, run_list_black, 0};  // not a whole byte

TEST(MhOutput, LaysOutHeadFillLinesAndEnd) {
    test::TempDir dir;
    const std::string path = dir.path() + "page.fax";
    PageOutput out;
    page_out_begin(out, path, output_mh, 16);
    put_lines(out, {all_white, all_white, all_white, all_white, all_white});
    ASSERT_TRUE(page_out_finish(out, 5));
    const Bytes file = read_file(path);

    // 256 zero bytes of head, 128 of fill, the aligned EOL, then make-up
    // 1728 (010011011) and terminating 0 (00110101), first bit in bit 0.
    Bytes start(256 + 128, 0);
    start.insert(start.end(), {0x00, 0x80, 0xB2, 0x59, 0x01});
    ASSERT_GE(file.size(), start.size());
    EXPECT_EQ(Bytes(file.begin(), file.begin() + static_cast<long>(start.size())), start);

    // Lines 2 to 4 have their fill, line 5 follows its predecessor at once:
    // count the aligned EOLs and the zero bytes in front of each.
    std::vector<int> fill_before;
    int zeros = 0;
    for (std::size_t i = 0; i + 1 < file.size(); ++i) {
        if (file[i] == 0x00 && file[i + 1] == 0x80) {
            fill_before.push_back(zeros);
            zeros = 0;
            ++i;
        } else {
            zeros = file[i] == 0 ? zeros + 1 : 0;
        }
    }
    // Each line leaves one code bit pending, pushed out in a byte that is
    // not zero; the fill behind it then gives 127 zero bytes and the EOL's
    // own zero bits one more.
    EXPECT_EQ(fill_before, (std::vector<int>{384, 128, 128, 128, 0, 129}));
    const Bytes end = {0x00, 0x80, 0x00, 0x08, 0x80, 0x00, 0x08, 0x80, 0x00, 0x08, 0x80};
    EXPECT_EQ(Bytes(file.end() - static_cast<long>(end.size()), file.end()), end);
}

TEST(MhOutput, APageOfOneLineLeavesNoFileAndTheNextPageStartsClean) {
    test::TempDir dir;
    PageOutput out;
    for (int format : {output_mh, output_pcx}) {
        const std::string path = dir.path() + "one";
        page_out_begin(out, path, format, 16);
        put_lines(out, {odd_bits});
        page_out_discard(out);
        EXPECT_FALSE(std::filesystem::exists(path)) << format;
    }
    const std::string next = dir.path() + "next.fax";
    page_out_begin(out, next, output_mh, 16);
    put_lines(out, {all_white, all_white});
    ASSERT_TRUE(page_out_finish(out, 2));
    const Bytes file = read_file(next);
    Bytes start(256 + 128, 0);
    start.insert(start.end(), {0x00, 0x80, 0xB2, 0x59});
    EXPECT_EQ(Bytes(file.begin(), file.begin() + static_cast<long>(start.size())), start);
}

TEST(PageOutput, ReportsAFileThatCannotBeCreatedOrWritten) {
    test::TempDir dir;
    PageOutput out;
    page_out_begin(out, dir.path() + "missing/page.pcx", output_pcx, 16);
    put_lines(out, {all_white, all_white});
    EXPECT_TRUE(out.create_failed);
    EXPECT_FALSE(out.create_error.empty());
    EXPECT_FALSE(page_out_finish(out, 2));

    // A write the kernel refuses part-way (the file size limit, as a full
    // disk would): nothing of the page is left and an older file of its
    // name stays whole.
    const std::string old_page = dir.path() + "old.fax";
    std::FILE* f = std::fopen(old_page.c_str(), "wb");
    std::fputs("older page", f);
    std::fclose(f);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    for (int format : {output_mh, output_pcx}) {
        rlimit small = old_limit;
        small.rlim_cur = 200;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        page_out_begin(out, old_page, format, 16);
        put_lines(out, std::vector<std::vector<std::uint16_t>>(40, odd_bits));
        EXPECT_FALSE(out.create_failed);
        const bool written = page_out_finish(out, 40);
        setrlimit(RLIMIT_FSIZE, &old_limit);
        EXPECT_FALSE(written) << format;
        EXPECT_EQ(out.write_error, old_page + ": " + std::strerror(EFBIG)) << format;
        EXPECT_EQ(read_file(old_page), Bytes({'o', 'l', 'd', 'e', 'r', ' ', 'p', 'a', 'g', 'e'})) << format;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << format;
    }
    std::signal(SIGXFSZ, old_handler);
}

TEST(PageOutput, LinkAtTheNameIsReplacedNotFollowed) {
    test::TempDir dir;
    const std::string input = dir.path() + "b.fxr";
    std::FILE* f = std::fopen(input.c_str(), "wb");
    std::fputs("raw page", f);
    std::fclose(f);
    const std::string name = dir.path() + "b.pcx";
    std::filesystem::create_symlink("b.fxr", name);
    PageOutput out;
    page_out_begin(out, name, output_pcx, 16);
    put_lines(out, {all_white, all_white});
    ASSERT_TRUE(page_out_finish(out, 2));
    EXPECT_FALSE(std::filesystem::is_symlink(name));
    EXPECT_EQ(read_file(input), Bytes({'r', 'a', 'w', ' ', 'p', 'a', 'g', 'e'}));
    EXPECT_EQ(read_file(name).size(), std::size_t{128 + 2 * 8 + 6 * 8});
}

// The PCX head numbers the last line in 16 bits: a longer page ends at the
// most lines it can number, and says so.
TEST(PageOutput, PcxPageEndsAtTheHeightItsHeadCanHold) {
    test::TempDir dir;
    const std::string name = dir.path() + "tall.pcx";
    PageOutput out;
    page_out_begin(out, name, output_pcx, 16);
    const int lines = pcx_lines_max + 5;
    put_lines(out, std::vector<std::vector<std::uint16_t>>(lines, all_white));
    EXPECT_TRUE(out.cut);
    ASSERT_TRUE(page_out_finish(out, lines));
    const Bytes file = read_file(name);
    EXPECT_EQ(file[10] | (file[11] << 8), pcx_lines_max - 1);
    EXPECT_EQ(file.size(), std::size_t{128} + std::size_t{8} * pcx_lines_max);  // an all-white line is 8 bytes

    page_out_begin(out, name, output_pcx, 16);
    put_lines(out, std::vector<std::vector<std::uint16_t>>(pcx_lines_max, all_white));
    EXPECT_FALSE(out.cut);
}

}  // namespace
}  // namespace kivo

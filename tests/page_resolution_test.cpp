// The resolution of a fax's pages: an automatic choice is fine for any
// document that is not plain text, a choice of standard or fine is kept,
// and the preparation draws the pages at the one it chose and leaves it in
// the folder for kivod.
#include "service/page_resolution.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "service/prepare_child.h"
#include "support/fax_decode.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

using Kind = DocumentKind;

TEST(PageResolution, AnAutomaticChoiceIsFineForAnythingButPlainText) {
    const struct {
        Resolution asked;
        std::vector<Kind> kinds;
        bool fine;
    } cases[] = {
        {Resolution::automatic, {Kind::text}, false},
        {Resolution::automatic, {Kind::text, Kind::text}, false},
        {Resolution::automatic, {}, false},  // page files made earlier
        {Resolution::automatic, {Kind::pdf}, true},
        {Resolution::automatic, {Kind::postscript}, true},
        {Resolution::automatic, {Kind::text, Kind::png}, true},  // a cover letter and a scan
        {Resolution::automatic, {Kind::jpeg, Kind::tiff}, true},
        {Resolution::standard, {Kind::pdf, Kind::jpeg}, false},  // -1
        {Resolution::fine, {Kind::text}, true},                  // -2, and mail
    };
    for (const auto& c : cases)
        EXPECT_EQ(fine_pages(c.asked, c.kinds), c.fine)
            << resolution_name(c.asked) << " with " << c.kinds.size() << " documents";
}

// Runs the preparation of `documents` (stored as d01, d02, ...) in a child,
// as kivod does; true when it made pages.
bool prepare(const std::string& folder, const std::vector<std::string>& documents, Resolution asked) {
    for (std::size_t i = 0; i < documents.size(); ++i)
        std::ofstream(folder + "/" + stored_document_name(static_cast<int>(i) + 1)) << documents[i];
    PrepareJob job;
    job.folder = folder;
    job.files = static_cast<int>(documents.size());
    job.resolution = asked;
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_WRONLY);
        _exit(run_prepare_child(job, null_fd));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The preparation decides by content: a picture named like a text is
// still a picture. Fine pages have twice the scan lines.
TEST(PageResolution, ThePreparationDrawsAndRecordsItsChoice) {
    const std::string letter = "Dear reader,\n\nthe figures follow.\n";
    const std::string picture = "P1\n8 4\n11110000\n00001111\n11110000\n00001111\n";
    const struct {
        std::vector<std::string> documents;
        Resolution asked;
        bool fine;
    } cases[] = {
        {{letter}, Resolution::automatic, false},
        {{picture}, Resolution::automatic, true},
        {{letter, picture}, Resolution::automatic, true},
        {{picture}, Resolution::standard, false},
        {{letter}, Resolution::fine, true},
    };
    int standard_rows = 0, fine_rows = 0;
    for (const auto& c : cases) {
        test::TempDir dir;
        const std::string folder = dir.path() + "job";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_TRUE(prepare(folder, c.documents, c.asked)) << resolution_name(c.asked);
        EXPECT_EQ(read_page_resolution_fine(folder), c.fine) << resolution_name(c.asked);
        if (c.documents.size() != 1 || c.documents[0] != letter) continue;
        const DecodeResult page = decode_with_g3topbm(read_whole_file(folder + "/p001.fax"));
        ASSERT_TRUE(page.ok) << page.messages;
        (c.fine ? fine_rows : standard_rows) = page.image.height;
    }
    EXPECT_GT(fine_rows, standard_rows * 19 / 10) << fine_rows << " rows against " << standard_rows;
}

// A folder the web page's process could write in: what stands there in
// place of the file is not followed, nor waited on.
TEST(PageResolution, OnlyAPlainFileInTheFolderIsRead) {
    test::TempDir dir;
    const std::string folder = dir.path() + "pages";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    EXPECT_FALSE(read_page_resolution_fine(folder)) << "none there: standard";
    ASSERT_TRUE(write_page_resolution(folder, true));
    EXPECT_TRUE(read_page_resolution_fine(folder));
    EXPECT_FALSE(write_page_resolution(folder, false)) << "an existing file is not written over";

    std::ofstream(dir.path() + "elsewhere") << "fine\n";
    ASSERT_EQ(unlink((folder + "/resolution").c_str()), 0);
    ASSERT_EQ(symlink((dir.path() + "elsewhere").c_str(), (folder + "/resolution").c_str()), 0);
    EXPECT_FALSE(read_page_resolution_fine(folder)) << "a link";
    EXPECT_FALSE(write_page_resolution(folder, true)) << "written through a link";
    ASSERT_EQ(unlink((folder + "/resolution").c_str()), 0);
    ASSERT_EQ(mkfifo((folder + "/resolution").c_str(), 0600), 0);
    EXPECT_FALSE(read_page_resolution_fine(folder)) << "a pipe";
}

}  // namespace
}  // namespace kivo

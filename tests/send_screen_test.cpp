// The send screen, driven headless by key scripts in scratch directories.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "platform/palmtop.h"
#include "send/send_screen.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

int ink_in(int x1, int y1, int x2, int y2) {
    int n = 0;
    for (int y = y1; y <= y2; ++y)
        for (int x = x1; x <= x2; ++x) n += palmtop_pixel(x, y) ? 1 : 0;
    return n;
}

class SendScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = fs::current_path();
        root_ = fs::path(::testing::TempDir()) /
                ("send_screen_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                 std::to_string(getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        fs::current_path(root_);
    }
    void TearDown() override {
        fs::current_path(saved_);
        fs::remove_all(root_);
    }

    static void touch(const fs::path& p) { std::ofstream(p) << "x\n"; }
    // Makes directories d<first> .. d<first + n - 1>. The name is built by
    // appending: GCC 12 at -O3 warns (-Wrestrict, a false positive of its
    // own, GCC bug 105651) on "d" + std::to_string(i).
    static void directories(int first, int n) {
        for (int i = first; i < first + n; ++i) {
            std::string name = "d";
            name += std::to_string(i);
            fs::create_directory(name);
        }
    }
    void files(int n) {
        for (int i = 0; i < n; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "F%02d.TXT", i);
            touch(name);
        }
    }
    void start() {
        std::string error;
        ASSERT_TRUE(palmtop_set_keys("", error));
        send_screen_setup(s);
    }
    // Runs a key script; an ended script reads as F9, which ends the loop.
    ScreenResult keys(const char* script) {
        std::string error;
        EXPECT_TRUE(palmtop_set_keys(script, error)) << error;
        return send_screen_loop(s);
    }
    // Runs a key script and returns how many bells it rang.
    int bells(const char* script) {
        ::testing::internal::CaptureStdout();
        keys(script);
        const std::string out = ::testing::internal::GetCapturedStdout();
        return static_cast<int>(std::count(out.begin(), out.end(), '\a'));
    }

    fs::path saved_, root_;
    SendScreen s;
};

// --- initial screen -------------------------------------------------------

TEST_F(SendScreenTest, InitialScreenShowsFramesLabelsListsAndMarks) {
    files(3);
    fs::create_directory("sub");
    start();
    EXPECT_EQ(s.focus, focus_file_name);
    ASSERT_EQ(s.file_count(), 3);
    EXPECT_EQ(s.subdir_names, (std::vector<std::string>{"..", "sub"}));
    // Title bar, dialog frame and list frames.
    EXPECT_TRUE(palmtop_pixel(17, 9));
    EXPECT_TRUE(palmtop_pixel(622, 21));
    EXPECT_TRUE(palmtop_pixel(16, 8) && palmtop_pixel(623, 192));
    EXPECT_TRUE(palmtop_pixel(18, 172) && palmtop_pixel(420, 56));
    EXPECT_TRUE(palmtop_pixel(440, 172) && palmtop_pixel(619, 56));
    // FileName highlighted, its list bar on; SubDir bar off.
    EXPECT_TRUE(palmtop_pixel(19, 25) && palmtop_pixel(19, 38));
    EXPECT_FALSE(palmtop_pixel(239, 25));
    EXPECT_TRUE(palmtop_pixel(22, 59) && palmtop_pixel(141, 70));
    EXPECT_FALSE(palmtop_pixel(442, 59));
    // Option marks on TXT, 16 and Yes; not on FAX, 24, No.
    EXPECT_TRUE(palmtop_pixel(89, 177) && palmtop_pixel(244, 177) && palmtop_pixel(389, 177));
    EXPECT_FALSE(palmtop_pixel(161, 177) || palmtop_pixel(306, 177) || palmtop_pixel(456, 177));
    // Shortcut underlines, text in the labels, the file list and the path.
    EXPECT_EQ(ink_in(470, 53, 479, 53), 10);
    EXPECT_EQ(ink_in(530, 189, 539, 189), 10);
    EXPECT_GT(ink_in(20, 26, 99, 36), 0);
    EXPECT_GT(ink_in(22, 74, 141, 84), 0);    // second file
    EXPECT_EQ(ink_in(22, 102, 141, 112), 0);  // no fourth file
    EXPECT_GT(ink_in(20, 42, 429, 52), 0);
    EXPECT_GT(ink_in(102, 26, 222, 36), 0);  // name under the cursor
}

TEST_F(SendScreenTest, OptionMarksFollowTheConfiguration) {
    s.font_size = 24;
    s.no_delay = 1;
    start();
    EXPECT_FALSE(palmtop_pixel(244, 177));
    EXPECT_TRUE(palmtop_pixel(306, 188));
    EXPECT_FALSE(palmtop_pixel(389, 177));
    EXPECT_TRUE(palmtop_pixel(456, 188));
}

// --- file list ------------------------------------------------------------

TEST_F(SendScreenTest, DownPastTheThirdColumnScrollsOneColumn) {
    files(30);
    start();
    EXPECT_GT(ink_in(282, 158, 401, 168), 0);  // F23 shown
    std::string script;
    for (int i = 0; i < 23; ++i) script += "Down ";
    keys(script.c_str());
    EXPECT_EQ(s.file_cursor, 23);
    EXPECT_EQ(s.file_top, 0);
    keys("Down");
    EXPECT_EQ(s.file_cursor, 24);
    EXPECT_EQ(s.file_top, 8);
    // Bar on list position 16 (third column, first row); columns now hold
    // F08.., F16.., F24..F29 and two empty rows.
    EXPECT_TRUE(palmtop_pixel(282, 59) && palmtop_pixel(401, 70));
    EXPECT_FALSE(palmtop_pixel(282, 157));
    EXPECT_EQ(ink_in(282, 144, 401, 154), 0);
    keys("Left");
    EXPECT_EQ(s.file_cursor, 16);
    EXPECT_EQ(s.file_top, 8);
    EXPECT_TRUE(palmtop_pixel(152, 59) && palmtop_pixel(271, 70));
    EXPECT_FALSE(palmtop_pixel(282, 59));
}

TEST_F(SendScreenTest, ListMovesStopAtTheEnds) {
    files(10);
    start();
    struct Case {
        int from;
        const char* key;
        int to;
    };
    const Case cases[] = {
        {5, "Right", 9}, {1, "Right", 9}, {0, "Right", 8}, {9, "Down", 9}, {0, "Up", 0}, {5, "Left", 0}, {9, "Left", 1},
    };
    for (const Case& c : cases) {
        s.file_cursor = c.from;  // (the bar's pixels are not checked here)
        keys(c.key);
        EXPECT_EQ(s.file_cursor, c.to) << c.from << " " << c.key;
        EXPECT_EQ(s.file_top, 0);
    }
}

TEST_F(SendScreenTest, ListsShowTwelveCharactersButSelectWholeNames) {
    touch("quarterly-report-2026.txt");
    touch(".hidden");
    fs::create_directory(".git");
    start();
    EXPECT_EQ(s.file_names, (std::vector<std::string>{"quarterly-report-2026.txt"}));
    EXPECT_EQ(s.subdir_names, (std::vector<std::string>{".."}));
    EXPECT_GT(ink_in(132, 60, 141, 70), 0);  // 12th cell of the list entry
    EXPECT_EQ(ink_in(142, 60, 151, 70), 0);  // no 13th
    EXPECT_GT(ink_in(212, 26, 221, 36), 0);  // 12th cell of the name field
    EXPECT_EQ(ink_in(223, 26, 231, 36), 0);
}

TEST_F(SendScreenTest, ListsHoldEveryNamePastTheOldMemoryLimits) {
    files(200);
    directories(1000, 520);
    start();
    EXPECT_EQ(s.file_count(), 200);
    EXPECT_EQ(s.subdir_count(), 521);
    std::string right;
    for (int i = 0; i < 25; ++i) right += "Right ";
    keys(right.c_str());
    EXPECT_EQ(s.file_cursor, 199);
    EXPECT_EQ(s.file_top, 176);
    EXPECT_TRUE(palmtop_pixel(282, 157) && palmtop_pixel(401, 168));  // bar on the last cell
    std::string down = "Alt-D";
    for (int i = 0; i < 530; ++i) down += " Down";
    keys(down.c_str());
    EXPECT_EQ(s.subdir_cursor, 520);
    EXPECT_EQ(s.subdir_top, 513);
    keys("Enter");
    EXPECT_EQ(fs::current_path(), root_ / "d1519");
}

// --- focus ----------------------------------------------------------------

TEST_F(SendScreenTest, FocusMovesWithTabEnterArrowsAndShortcuts) {
    files(2);
    start();
    struct Case {
        int from;
        const char* key;
        int to;
    };
    const Case cases[] = {
        {focus_quit, "Tab", focus_file_name},   {focus_subdir, "Tab", focus_fax_number},
        {focus_ftype, "Enter", focus_cfont},    {focus_file_name, "Enter", focus_fax_number},
        {focus_send, "Up", focus_pause},        {focus_file_name, "Alt-D", focus_subdir},
        {focus_subdir, "Left", focus_quit},     {focus_subdir, "Right", focus_fax_number},
        {focus_cfont, "Down", focus_pause},     {focus_ftype, "Left", focus_fax_number},
        {focus_quit, "Right", focus_file_name}, {focus_pause, "Alt-F", focus_file_name},
    };
    for (const Case& c : cases) {
        change_focus(s, c.from);
        keys(c.key);
        EXPECT_EQ(s.focus, c.to) << c.from << " " << c.key;
    }
    // Only the focused item's bar is on.
    change_focus(s, focus_send);
    EXPECT_TRUE(palmtop_pixel(469, 177));
    EXPECT_FALSE(palmtop_pixel(19, 25) || palmtop_pixel(19, 177) || palmtop_pixel(22, 59));
}

TEST_F(SendScreenTest, OptionsToggleWithSpaceAndRepeatedShortcut) {
    start();
    keys("Alt-T Space");
    EXPECT_EQ(s.file_type, FileType::fax);
    EXPECT_FALSE(palmtop_pixel(89, 177));
    EXPECT_TRUE(palmtop_pixel(129, 177) && palmtop_pixel(161, 188));
    keys("Space");
    EXPECT_EQ(s.file_type, FileType::text);
    EXPECT_TRUE(palmtop_pixel(89, 177));

    keys("Alt-C");
    EXPECT_EQ(s.focus, focus_cfont);
    EXPECT_EQ(s.font_size, 16);
    keys("Alt-C");
    EXPECT_EQ(s.font_size, 24);
    EXPECT_TRUE(palmtop_pixel(274, 177) && palmtop_pixel(306, 188));
    EXPECT_FALSE(palmtop_pixel(244, 177));

    keys("Alt-P Alt-P");
    EXPECT_EQ(s.no_delay, 1);
    keys("Tab Space");  // Space on Send does nothing
    EXPECT_EQ(s.focus, focus_send);
    EXPECT_EQ(s.no_delay, 1);
}

// --- number field ---------------------------------------------------------

TEST_F(SendScreenTest, NumberEditing) {
    start();
    keys("Alt-N \"12 34\"");
    EXPECT_EQ(s.fax_number, "12 34");
    EXPECT_EQ(s.number_cursor, 5);
    EXPECT_EQ(ink_in(382, 37, 391, 37), 10);  // text cursor under cell 5
    keys("Home Del");
    EXPECT_EQ(s.fax_number, "2 34");
    EXPECT_EQ(s.number_cursor, 0);
    EXPECT_EQ(ink_in(332, 37, 341, 37), 10);
    EXPECT_EQ(ink_in(382, 37, 391, 37), 0);
    keys("Backspace F1 Esc");
    EXPECT_EQ(s.fax_number, "2 34");
    keys("End Left Backspace Right Right 9");
    EXPECT_EQ(s.fax_number, "2 49");
    // Leaving the field switches the cursor off; coming back puts it at the end.
    keys("Tab");
    EXPECT_EQ(ink_in(332, 37, 618, 37), 0);
    keys("Alt-N");
    EXPECT_EQ(s.number_cursor, 4);
    EXPECT_EQ(ink_in(372, 37, 381, 37), 10);
}

TEST_F(SendScreenTest, NumberRefusesOverlongAndNonDialInputWithTheBell) {
    start();
    std::string script = "Alt-N \"";
    script += std::string(fax_number_max, '5') + "\"";
    EXPECT_EQ(bells(script.c_str()), 0);
    EXPECT_EQ(bells("6"), 1);
    EXPECT_EQ(s.fax_number, std::string(fax_number_max, '5'));
    // The field shows the 28 cells around the cursor and nothing past them.
    EXPECT_EQ(ink_in(624, 24, 639, 40), 0);
    EXPECT_EQ(ink_in(602, 37, 611, 37), 10);
    // Shortened to ten characters, the number shows whole again from the
    // first cell: ten cells of text, the cursor under the eleventh.
    std::string back;
    for (int i = 0; i < fax_number_max - 10; ++i) back += "Backspace ";
    keys(back.c_str());
    EXPECT_GT(ink_in(332, 26, 341, 36), 0);
    EXPECT_GT(ink_in(422, 26, 431, 36), 0);
    EXPECT_EQ(ink_in(432, 26, 612, 36), 0);
    EXPECT_EQ(ink_in(432, 37, 441, 37), 10);

    s = SendScreen{};
    start();
    keys("Alt-N");
    EXPECT_EQ(bells("\"9;AZ\""), 3);
    EXPECT_EQ(s.fax_number, "9");
    EXPECT_EQ(bells("\"*70,555-1234 (W)\""), 0);
}

// --- send and quit ----------------------------------------------------------

TEST_F(SendScreenTest, SendNeedsANumber) {
    files(1);
    start();
    ::testing::internal::CaptureStdout();
    std::string error;
    ASSERT_TRUE(palmtop_set_keys("F10", error));
    EXPECT_EQ(send_screen_key(s, read_screen_key()), ScreenResult::stay);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\a");
    EXPECT_EQ(s.focus, focus_fax_number);
    EXPECT_EQ(keys("5 Alt-S"), ScreenResult::send);
    EXPECT_EQ(keys("Tab Tab Tab Tab Enter"), ScreenResult::send);  // Enter on Send
    EXPECT_EQ(keys("Alt-Q"), ScreenResult::quit);
    change_focus(s, focus_quit);
    EXPECT_EQ(send_screen_key(s, 13), ScreenResult::quit);
}

// --- sub-directories --------------------------------------------------------

TEST_F(SendScreenTest, EnteringSubDirectoriesAndTheParent) {
    files(3);
    fs::create_directories("letters/old");
    touch("letters/A.TXT");
    touch("letters/B.TXT");
    start();
    keys("Alt-D Down Enter");
    EXPECT_EQ(fs::current_path(), root_ / "letters");
    EXPECT_EQ(s.focus, focus_file_name);
    EXPECT_EQ(s.file_names, (std::vector<std::string>{"A.TXT", "B.TXT"}));
    EXPECT_EQ(s.subdir_names, (std::vector<std::string>{"..", "old"}));
    EXPECT_EQ(ink_in(22, 88, 141, 98), 0);  // third file of before is gone
    EXPECT_TRUE(palmtop_pixel(22, 59));     // file bar on
    EXPECT_FALSE(palmtop_pixel(442, 59));   // sub-directory bar off
    EXPECT_FALSE(palmtop_pixel(439, 41));   // SubDir not highlighted

    keys("Down Alt-D Enter");  // ".." is the first entry
    EXPECT_EQ(fs::current_path(), root_);
    EXPECT_EQ(s.focus, focus_file_name);
    EXPECT_EQ(s.file_cursor, 0);
    EXPECT_EQ(s.file_count(), 3);
    EXPECT_TRUE(palmtop_pixel(22, 59) && palmtop_pixel(141, 70));
    EXPECT_FALSE(palmtop_pixel(22, 73));
}

TEST_F(SendScreenTest, SubDirectoryListScrollsByOne) {
    directories(0, 10);
    start();
    keys("Alt-D Down Down Down Down Down Down Down Down");
    EXPECT_EQ(s.subdir_cursor, 8);
    EXPECT_EQ(s.subdir_top, 1);
    EXPECT_TRUE(palmtop_pixel(442, 157) && palmtop_pixel(561, 168));
    keys("Up Up Up Up Up Up Up Up Up");
    EXPECT_EQ(s.subdir_cursor, 0);
    EXPECT_EQ(s.subdir_top, 0);
    EXPECT_TRUE(palmtop_pixel(442, 59));
    EXPECT_FALSE(palmtop_pixel(442, 157));
}

TEST_F(SendScreenTest, EmptyDirectorySendsAnEmptyName) {
    fs::create_directory("empty");
    fs::current_path("empty");
    start();
    EXPECT_EQ(s.file_count(), 0);
    EXPECT_EQ(keys("Down Right Alt-N 1 F10"), ScreenResult::send);
    EXPECT_EQ(s.file_cursor, 0);
}

}  // namespace
}  // namespace kivo

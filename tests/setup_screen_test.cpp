// kivocfg as a user meets it: the built program on a pseudo-terminal, keys
// typed, the screen read back through a terminal emulator at the rows and
// columns the program draws on. The modem tests run against kivoline.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "settings/config.h"
#include "support/pty_screen.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

using test::PtyScreen;
using test::TempDir;

// kivocfg copied into a fresh directory, where it looks for kivo.cfg.
struct Install {
    // Declared first because program and cfg are initialised from dir.path() in declaration order;
    // names are joined to the path with no separator, so the path must end in one.
    TempDir dir;
    std::string program = dir.path() + "kivocfg";
    std::string cfg = dir.path() + "kivo.cfg";

    Install() {
        // copy_file throws if the copy fails, which fails the test while it is being set up. Each
        // Install has its own copy, so each kivocfg sees only its own kivo.cfg.
        std::filesystem::copy_file(std::string(KIVO_BINARY_DIR) + "/kivocfg", program);
        ::chmod(program.c_str(), 0755);
    }

    // The user's own settings directory, empty until kivocfg saves there.
    std::string user_dir() const { return dir.path() + "config"; }

    // No port may reach a real device: every port's device is a path that
    // does not exist, unless a test names one.
    std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
        // The user's settings directory is placed inside the temporary directory, so a save that
        // falls back to the user's file stays inside the test.
        std::vector<std::string> e{"XDG_CONFIG_HOME=" + user_dir()};
        // Ports 1 to 8 point at "none1" to "none8", which are never created, so a search for a
        // modem opens nothing real.
        for (int n = 1; n <= 8; ++n)
            e.push_back("KIVO_COM" + std::to_string(n) + "=" + dir.path() + "none" + std::to_string(n));
        // Extra entries are appended after the defaults. The kivoline test uses this to give ports
        // 4 and 6 their own devices.
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }

    // kivocfg runs with the install directory as its working directory. The default 25 x 80 is the
    // smallest size it accepts; one row or one column less makes it quit.
    std::unique_ptr<PtyScreen> start(const std::vector<std::string>& args = {},
                                     const std::vector<std::string>& extra = {}, int rows = 25, int cols = 80) const {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<PtyScreen>(argv, env(extra), dir.path(), rows, cols);
    }
};

// Reads the whole file as bytes. A missing file reads as an empty string, because the stream
// yields nothing.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Written in binary and truncated, so "\r\n" and stray bytes reach the file unchanged for the
// byte-for-byte checks.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Drawn at row 23, column 8. Each test waits for it as the sign that kivocfg is ready for a menu
// key.
constexpr const char* menu_prompt = "Enter a key: ";

// A cell position counted from 0 (row 0 is the title line) and the text expected to start there.
// Trailing spaces check that an older, longer value was wiped.
struct Expect {
    int row;
    int col;
    std::string text;
};

// All the keys of a step are typed in one write, then every Expect is waited for.
struct Step {
    std::string keys;
    std::vector<Expect> expect;
};

struct EditCase {
    const char* name;
    std::vector<Step> steps;
};

TEST(KivocfgScreen, DrawsTheTableWithTheDefaultsAndHighlightedKeys) {
    Install in;
    auto s = in.start();
    // Once the prompt shows, the whole table has been drawn, so the loop below checks each cell
    // with a wait of 0.
    ASSERT_TRUE(s->wait_for(23, 8, menu_prompt)) << s->dump();
    const Expect shown[] = {
        {0, 11, "Talvicor FAX Pro Version 1.06 Configuration"},
        {4, 8, "┌"},
        {4, 69, "┐"},
        {20, 8, "└"},
        {20, 69, "┘"},
        {6, 8, "├"},
        {6, 69, "┤"},
        {5, 9, "0.Comm Port"},
        {5, 22, "Com2 IRQ3 Base 02f8"},
        {5, 43, "1.Phone Line"},
        {5, 57, "Touch Tone"},
        {7, 9, "2.InitString"},
        {7, 22, "AT&FE1&C1&D2&K3"},
        {7, 50, "3.Delay Fax?"},
        {7, 64, "Yes"},
        {9, 9, "4.Local ID"},
        {9, 22, "1-234-567-8900"},
        {9, 43, "5.Dial Repeat Times"},
        {9, 64, "3"},
        {11, 9, "6.Font Size"},
        {11, 23, "16"},
        {11, 27, "7.Character Space"},
        {11, 46, "2"},
        {11, 50, "8.Line Space"},
        {11, 64, "12"},
        {13, 9, "9.Document Area in 1/100 Inches"},
        {13, 42, "Width"},
        {13, 50, "748"},
        {13, 56, "Height"},
        {13, 64, "1002"},
        {15, 9, "a.Document Margins (1/100 Inch)"},
        {15, 42, "Left"},
        {15, 50, "64"},
        {15, 57, "Top"},
        {15, 64, "64"},
        {17, 9, "b.Wait for Connection Time"},
        {17, 37, "55"},
        {17, 41, "c.Title Line Setting"},
        {17, 64, "7"},
        {19, 9, "Number of Lines Per Page"},
        {19, 36, "45"},
        {19, 42, "Characters Per Line"},
        {19, 64, "83"},
        {21, 8, "Enter 0-9,a-c to change corresponding items"},
        {22, 8, "Enter s to save and quit. ESC key to abort"},
    };
    for (const Expect& e : shown)
        EXPECT_TRUE(s->wait_for(e.row, e.col, e.text, 0)) << e.row << "," << e.col << " " << e.text << "\n"
                                                          << s->dump();
    // The key and its dot stand out; the label after them does not.
    const std::pair<int, int> keys[] = {{5, 9}, {5, 43}, {7, 50}, {11, 27}, {13, 9}, {15, 9}, {17, 9}, {17, 41}};
    // For "0.Comm Port" at (5,9), the "0" at column 9 and the "." at column 10 have colour 5. The
    // "C" at column 11 has the default colour, -1.
    for (auto [row, col] : keys) {
        EXPECT_EQ(s->colour(row, col), 5) << row << "," << col;
        EXPECT_EQ(s->colour(row, col + 1), 5) << row << "," << col;
        EXPECT_EQ(s->colour(row, col + 2), -1) << row << "," << col;
    }
    EXPECT_EQ(s->colour(13, 42), -1);  // "Width" is no item
    // Escape at the menu ends kivocfg with status 0 and saves nothing.
    s->type("\x1b");
    EXPECT_EQ(s->wait_exit(), 0);
}

// Each case starts kivocfg afresh with no kivo.cfg (the defaults), types
// its steps and looks at the cells after each.
TEST(KivocfgScreen, EditsFollowTheRangesOfEachItem) {
    // 27 digits: the local-number prompt takes 27 characters and drops the 28th typed, and the
    // table cell shows the first 20.
    const std::string number27 = "123456789012345678901234567";
    // Keys are "item key, value, Enter". For example "09\r" asks for port 9, which is refused and
    // leaves Com2, while "08\r" shows Com8 with IRQ 5 and base 02e8.
    const EditCase cases[] = {
        {"port 9 refused, 8 shows IRQ 5 and base 02e8",
         {{"09\r", {{5, 22, "Com2 IRQ3 Base 02f8"}}}, {"08\r", {{5, 22, "Com8 IRQ5 Base 02e8"}}}}},
        {"dial repeat 0 and 150 refused, 10 taken",
         {{"50\r", {{9, 64, "3  "}}}, {"5150\r", {{9, 64, "3  "}}}, {"510\r", {{9, 64, "10 "}}}}},
        {"title line 9 refused, 0 taken with an upper-case C",
         {{"c9\r", {{17, 64, "7   "}}}, {"C0\r", {{17, 64, "0   "}}}}},
        {"a word for the left margin gives 0, then the top margin is asked",
         {{"aabc\r", {{15, 50, "0   "}, {21, 8, "Top Margin (in 1/100 Inches): "}}},
          {"\x1b", {{15, 64, "64  "}, {23, 8, menu_prompt}}}}},
        {"ESC on the width still asks the height",
         {{"9\x1b", {{21, 8, "Document Height (in 1/100 Inches): "}}},
          {"500\r", {{13, 50, "748 "}, {13, 64, "500 "}, {19, 36, "23 "}}}}},
        {"font 24 recomputes both values, 3 changes nothing",
         {{"624\r", {{11, 23, "24"}, {19, 36, "56 "}, {19, 64, "107"}}},
          {"63\r", {{11, 23, "24"}, {19, 36, "56 "}}},
          {"616\r", {{11, 23, "16"}, {19, 36, "45 "}, {19, 64, "83 "}}}}},
        {"a 28-character local number: the editor takes 27, the cell 20",
         {{"4" + number27 + "8", {{21, 8, "4.Local Phone Number: " + number27 + " "}}},
          {"\r", {{9, 22, number27.substr(0, 20)}, {23, 8, menu_prompt}}}}},
        {"Backspace takes back a character", {{"5123\x7f\x7f\r", {{9, 64, "1  "}}}}},
        {"the wait time takes 15 to 255 with an upper-case B",
         {{"B10\r", {{17, 37, "55 "}}}, {"B255\r", {{17, 37, "255"}}}}},
        {"line and character space recompute the values",
         {{"80\r", {{11, 64, "12 "}}},
          {"824\r", {{11, 64, "24 "}, {19, 36, "36 "}}},
          {"710\r", {{11, 46, "10 "}, {19, 64, "57 "}}}}},
    };
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh install for each case, so every case starts from the defaults with no kivo.cfg.
        Install in;
        auto s = in.start();
        ASSERT_TRUE(s->wait_for(23, 8, menu_prompt)) << s->dump();
        for (const Step& step : c.steps) {
            s->type(step.keys);
            for (const Expect& e : step.expect)
                EXPECT_TRUE(s->wait_for(e.row, e.col, e.text))
                    << "after " << step.keys << ": " << e.row << "," << e.col << " [" << e.text << "]\n"
                    << s->dump();
        }
        // Two Escapes: the first closes any prompt a step left open, and the next leaves the menu.
        // No kivo.cfg may exist afterwards.
        s->type("\x1b\x1b");
        EXPECT_EQ(s->wait_exit(), 0);
        EXPECT_FALSE(std::filesystem::exists(in.cfg)) << "nothing was saved";
    }
}

TEST(KivocfgScreen, FunctionKeysAtTheMenuDoNothing) {
    Install in;
    auto s = in.start();
    ASSERT_TRUE(s->wait_for(23, 8, menu_prompt));
    // Lets drawing finish before the snapshot, so only changes caused by the keys below can
    // differ.
    s->settle();
    const std::string before = s->dump();
    // Each sequence starts with the Escape byte. If kivocfg took that byte as the Escape key it
    // would quit, and the screen would change.
    s->type("\x1bOP\x1b[15~\x1b[A\x1b[3~x");  // F1, F5, up, Delete, a key of no item
    s->settle(300);
    EXPECT_EQ(s->dump(), before);
    s->type("\x1b");
    EXPECT_EQ(s->wait_exit(), 0);
}

TEST(KivocfgScreen, EscapeLeavesTheFileByteForByte) {
    Install in;
    // Odd but readable: an Escape sequence inside the number shows as its
    // glyphs, and a line space that leaves nothing to divide by gives 0
    // lines instead of ending the program.
    const std::string odd = "c 3\r\nFont 20\r\nPhoneNumber  55\x1b[2J01\r\nbogus words\nLineSpace -24\nWaitTime 999";
    write_text(in.cfg, odd);
    auto s = in.start();
    ASSERT_TRUE(s->wait_for(23, 8, menu_prompt)) << s->dump();
    // As the checks below show: "c 3" is read as port 3, "Font 20" shows as 24, "LineSpace -24"
    // gives 0 lines, "WaitTime 999" shows as 255, and the Escape byte is drawn as "←".
    EXPECT_TRUE(s->wait_for(5, 22, "Com3 IRQ4 Base 03e8"));
    EXPECT_TRUE(s->wait_for(9, 22, "55←[2J01            ")) << s->dump();
    EXPECT_TRUE(s->wait_for(11, 23, "24"));
    EXPECT_TRUE(s->wait_for(19, 36, "0  "));
    EXPECT_TRUE(s->wait_for(19, 64, "107"));
    EXPECT_TRUE(s->wait_for(17, 37, "255"));
    // Port 7, font 16 and number 999 are changed on the screen only. Escape must then leave the
    // file as it was written.
    s->type("07\r616\r4999\r");
    ASSERT_TRUE(s->wait_for(9, 22, "999                 "));
    s->type("\x1b");
    EXPECT_TRUE(s->wait_for(21, 8, "Configuration file not saved"));
    EXPECT_EQ(s->wait_exit(), 0);
    EXPECT_EQ(read_text(in.cfg), odd);
    // The last messages stay: the screen is not cleared at the end.
    EXPECT_TRUE(s->wait_for(5, 22, "Com7 IRQ5 Base 03e8", 0));
}

TEST(KivocfgScreen, SavedFileReadsTheSameInEveryProgram) {
    Install in;
    auto s = in.start();
    ASSERT_TRUE(s->wait_for(23, 8, menu_prompt));
    s->type("07\r1p\r3n\r4555 0199\r57\r624\r75\r820\r9700\r900\ra50\r30\rb90\rc3\r");
    // The keys go out in one write, so the last item is awaited before "s" is typed.
    ASSERT_TRUE(s->wait_for(17, 64, "3   ")) << s->dump();
    s->type("s");
    EXPECT_TRUE(s->wait_for(21, 8, "Saving configuration file...Saved")) << s->dump();
    EXPECT_EQ(s->wait_exit(), 0);
    // Each key is padded to 17 columns, and the two values of Size and Margin are separated by
    // padding.
    EXPECT_EQ(read_text(in.cfg),
              "CommPort         7\n"
              "InitString       AT&FE1&C1&D2&K3\n"
              "PhoneNumber      555 0199\n"
              "TelephoneLine    Pulse\n"
              "DialRepeatTimes  7\n"
              "NoDelay          Yes\n"
              "Font             24\n"
              "LineSpace        20\n"
              "AsciiSpace       5\n"
              "Size             700        900\n"
              "Margin           50        30\n"
              "TopLine          3\n"
              "WaitTime         90\n");
    // The file must read back the same in each dialect, including kivocfg's own.
    for (const ConfigDialect* d : {&send_config, &receive_config, &setup_config}) {
        const ConfigDialect& p = *d;
        SCOPED_TRACE(p.default_init);
        FaxConfig cfg = config_defaults(p);
        ASSERT_EQ(config_read(cfg, p, in.cfg), 0);
        // A margin saved as 50 reads back as 100 in send and receive, and as 50 in setup.
        const int margin_unit = &p == &setup_config ? 1 : 2;  // 1/200 inch in send and receive
        EXPECT_EQ(cfg.comm_port, 7);
        // Send and receive end the init string with "\r"; setup keeps it as typed.
        EXPECT_STREQ(cfg.init_string, &p == &setup_config ? "AT&FE1&C1&D2&K3" : "AT&FE1&C1&D2&K3\r");
        // The phone number reads back padded with spaces to 20 characters.
        EXPECT_STREQ(cfg.phone_number, "555 0199            ");
        EXPECT_EQ(cfg.pulse_dial, 1);
        EXPECT_EQ(cfg.dial_repeat_times, 7);
        EXPECT_EQ(cfg.no_delay, 1);
        EXPECT_EQ(cfg.font_size, 24);
        EXPECT_EQ(cfg.line_space, 20);
        EXPECT_EQ(cfg.ascii_space, 5);
        EXPECT_EQ(cfg.doc_width, 700);
        EXPECT_EQ(cfg.doc_height, 900);
        EXPECT_EQ(cfg.margin_left, 50 * margin_unit);
        EXPECT_EQ(cfg.margin_top, 30 * margin_unit);
        EXPECT_EQ(cfg.top_line, 3);
        EXPECT_EQ(cfg.wait_time, &p == &receive_config ? 55 : 90);  // kivorec keeps no wait time
    }
}

TEST(KivocfgScreen, SaveKeepsCommentsAndOtherToolsKeysInPlace) {
    Install in;
    write_text(in.cfg, "# fax settings, edit with kivocfg\nCommPort 3\nLogFile /var/log/fax.log\nFont 24\n");
    auto s = in.start();
    ASSERT_TRUE(s->wait_for(23, 8, menu_prompt)) << s->dump();
    s->type("05\r");
    ASSERT_TRUE(s->wait_for(5, 22, "Com5")) << s->dump();
    s->type("s");
    EXPECT_TRUE(s->wait_for(21, 8, "Saving configuration file...Saved")) << s->dump();
    EXPECT_EQ(s->wait_exit(), 0);
    const std::string text = read_text(in.cfg);
    // Known keys are rewritten where they stood, in the padded form. The comment line and the
    // unknown LogFile line stay word for word, and the keys the file lacked come after them,
    // starting with InitString.
    EXPECT_EQ(text.substr(0, text.find("InitString")),
              "# fax settings, edit with kivocfg\n"
              "CommPort         5\n"
              "LogFile /var/log/fax.log\n"
              "Font             24\n")
        << text;
    // WaitTime was not in the file, so the default of 55 is added.
    EXPECT_NE(text.find("\nWaitTime         55\n"), std::string::npos) << text;
}

// Ctrl-Z under a shell with job control: while kivocfg is suspended the
// terminal is as the shell left it (echo, whole lines); once it resumes
// it reads keys raw again and goes on.
TEST(KivocfgScreen, SuspendRestoresTheTerminalAndResumeSetsRawModeAgain) {
    Install in;
    // Polls up to 50 times, 100 ms apart: about 5 s for the terminal modes to change.
    const auto modes_become = [](PtyScreen& s, bool cooked) {
        for (int i = 0; i < 50; ++i) {
            if (s.echo_and_canonical() == cooked) return true;
            s.settle(100);
        }
        return false;
    };
    // The shell waits for a line between the suspend and the resume.
    PtyScreen s({"/bin/bash", "-mc", "./kivocfg; read line; fg"}, in.env(), in.dir.path());
    ASSERT_TRUE(s.wait_for(23, 8, menu_prompt)) << s.dump();
    ASSERT_TRUE(modes_become(s, false));
    // Ctrl-Z.
    s.type("\x1a");
    EXPECT_TRUE(modes_become(s, true)) << "still raw while suspended";
    // Ends the shell's "read", so "fg" resumes kivocfg.
    s.type("\n");
    EXPECT_TRUE(modes_become(s, false)) << "not raw again after the resume";
    s.type("\x1b");  // kivocfg still answers its keys: Escape leaves it
    // "fg" is the shell's last command, so the shell exits with kivocfg's status.
    EXPECT_EQ(s.wait_exit(), 0);
}

TEST(KivocfgScreen, FailedSaveSaysWhyAndKeepsTheMenu) {
    Install in;
    // A directory under the file's name makes opening it for writing fail.
    std::filesystem::create_directory(in.cfg);  // nothing can be written under that name
    auto s = in.start();
    ASSERT_TRUE(s->wait_for(23, 8, menu_prompt));
    s->type("510\rs");
    // The message comes at row 3, column 0. The table is then redrawn with the edit kept: 10
    // redials.
    EXPECT_TRUE(s->wait_for(3, 0, in.cfg + " configuration file can not be created!")) << s->dump();
    EXPECT_TRUE(s->wait_for(23, 8, menu_prompt));
    EXPECT_TRUE(s->wait_for(4, 8, "┌")) << s->dump();
    EXPECT_TRUE(s->wait_for(9, 64, "10 "));
    s->type("\x1b");
    EXPECT_EQ(s->wait_exit(), 0);
    EXPECT_TRUE(std::filesystem::is_directory(in.cfg));
}

TEST(KivocfgScreen, UnwritableFileReadIsSavedToTheUsersFile) {
    Install in;
    write_text(in.cfg, "CommPort 3\n");
    ::chmod(in.cfg.c_str(), 0444);
    std::vector<std::string> argv{in.program};
    // Root may write every file: kivocfg then runs as the user nobody, for
    // whom the program's directory and its kivo.cfg are read-only.
    if (geteuid() == 0) {
        const char* setpriv = "/usr/bin/setpriv";
        if (access(setpriv, X_OK) != 0) GTEST_SKIP() << "as root this needs setpriv";
        ::chmod(in.dir.path().c_str(), 0755);
        ASSERT_EQ(::mkdir(in.user_dir().c_str(), 0700), 0);
        // The settings directory belongs to nobody, so kivocfg can create its "kivo" directory
        // there.
        ASSERT_EQ(::chown(in.user_dir().c_str(), 65534, 65534), 0);
        argv = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", in.program};
    }
    PtyScreen s(argv, in.env(), in.dir.path(), 25, 80);
    ASSERT_TRUE(s.wait_for(23, 8, menu_prompt)) << s.dump();
    s.type("510\rs");
    const std::string user = in.user_dir() + "/kivo/kivo.cfg";
    // The save ends kivocfg, so the screen is read after it exits and shows the final messages.
    EXPECT_EQ(s.wait_exit(), 0);
    const std::string screen = s.dump();
    EXPECT_NE(screen.find("Saving configuration file...Saved"), std::string::npos) << screen;
    EXPECT_NE(screen.find(in.cfg + " is not writable:"), std::string::npos) << screen;
    EXPECT_NE(screen.find("saved to " + user), std::string::npos) << screen;
    // The read-only file stays as it was. The user's copy has port 3 from it and 10 redials from
    // the keys.
    EXPECT_EQ(read_text(in.cfg), "CommPort 3\n");
    const std::string saved = read_text(user);
    EXPECT_NE(saved.find("CommPort         3\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("DialRepeatTimes  10\n"), std::string::npos) << saved;
}

TEST(KivocfgScreen, SmallTerminalGetsOneLine) {
    // One row short, then one column short of 80 x 25.
    const std::pair<int, int> sizes[] = {{24, 80}, {25, 79}};
    for (auto [rows, cols] : sizes) {
        Install in;
        auto s = in.start({}, {}, rows, cols);
        EXPECT_EQ(s->wait_exit(), 255);
        EXPECT_EQ(s->row(0).substr(0, 56), "kivocfg needs a terminal of at least 80 x 25 characters;") << s->dump();
        // Row 1 blank: the message takes a single line.
        EXPECT_EQ(s->row(1).find_first_not_of(' '), std::string::npos) << s->dump();
    }
}

TEST(KivocfgScreen, SignalsRestoreTheTerminal) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        Install in;
        auto s = in.start();
        ASSERT_TRUE(s->wait_for(23, 8, menu_prompt));
        s->settle();
        EXPECT_FALSE(s->echo_and_canonical());
        s->signal(sig);
        // The expected status is 128 plus the signal number, e.g. 143 for SIGTERM. The terminal
        // must be back to echo and whole lines.
        EXPECT_EQ(s->wait_exit(), 128 + sig);
        EXPECT_TRUE(s->echo_and_canonical());
    }
}

// kivoline in the background with its modem linked at `link`; stopped with
// SIGTERM when the test ends.
class Kivoline {
public:
    Kivoline(const std::string& dir, const std::string& link) {
        const std::string program = std::string(KIVO_BINARY_DIR) + "/line/kivoline";
        // Without the built program, pid_ stays -1 and running() is false, so the test skips.
        if (access(program.c_str(), X_OK) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            const std::string out = dir + "kivoline.log";
            // The child exits with 126 if a stream cannot be redirected, and with 127 if exec
            // fails.
            if (!freopen(out.c_str(), "w", stderr) || !freopen("/dev/null", "w", stdout)) _exit(126);
            const std::string tif = dir + "received.tif";
            execl(program.c_str(), program.c_str(), "--keep", "--receive", tif.c_str(), "--link", link.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // Waits up to 100 x 50 ms (5 s) for kivoline to create the link to its modem. Return
        // follows either way, so the test checks the link itself.
        for (int i = 0; i < 100 && !std::filesystem::is_symlink(link); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Stops and reaps the child. Copying is deleted so one process is never signalled and waited
    // for twice.
    ~Kivoline() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    Kivoline(const Kivoline&) = delete;
    Kivoline& operator=(const Kivoline&) = delete;
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

TEST(KivocfgModem, FindsKivolinesModemAndTestsInitStringsOnIt) {
    Install in;
    const std::string link = in.dir.path() + "modem";
    Kivoline line(in.dir.path(), link);
    if (!line.running()) GTEST_SKIP() << "kivoline is not built";
    ASSERT_TRUE(std::filesystem::is_symlink(link));
    const std::string not_a_port = in.dir.path() + "not-a-port";
    write_text(not_a_port, "x");
    // Port 4 is a plain file: tried first, and reported because it cannot
    // be opened as a port. Port 6 is kivoline's modem (named relative to
    // kivocfg's directory, so that the message shows it whole).
    auto s = in.start({"-d"}, {"KIVO_COM4=" + not_a_port, "KIVO_COM6=modem"});
    // "-d" starts with a search for the modem. 20 s allows for the tries on port 4 and port 6.
    ASSERT_TRUE(s->wait_for(3, 8, "Modem detected: COM 6 IRQ 2 Base Address  2e8 (modem)", 20000)) << s->dump();
    EXPECT_TRUE(s->wait_for(1, 0, "COM4: Cannot use " + not_a_port + " as a serial port", 0)) << s->dump();
    EXPECT_TRUE(s->wait_for(5, 22, "Com6 IRQ2 Base 02e8"));
    ASSERT_TRUE(s->wait_for(23, 8, menu_prompt));

    // Item 2 sets the init string and tests it on the modem found.
    s->type("2AT&F&C1&D2\r");
    EXPECT_TRUE(s->wait_for(22, 8, "Init String test successful.", 15000)) << s->dump();
    EXPECT_TRUE(s->wait_for(7, 22, "AT&F&C1&D2     "));
    ASSERT_TRUE(s->wait_for(23, 8, menu_prompt, 10000)) << s->dump();

    // kivoline's modem knows no fax class 9.
    s->type("2AT+FCLASS=9\r");
    EXPECT_TRUE(s->wait_for(22, 8, "Init String invalid. Try AT&F&C1&D2", 15000)) << s->dump();
    // A rejected string asks again, with the last accepted string shown in brackets. Escape below
    // keeps that string.
    EXPECT_TRUE(s->wait_for(21, 8, "2.Init String [AT&F&C1&D2]: ")) << s->dump();
    EXPECT_TRUE(s->wait_for(7, 22, "AT&F&C1&D2     "));
    s->type("\x1b");
    ASSERT_TRUE(s->wait_for(23, 8, menu_prompt));
    s->type("s");
    EXPECT_EQ(s->wait_exit(10000), 0);
    FaxConfig cfg = config_defaults(send_config);
    ASSERT_EQ(config_read(cfg, send_config, in.cfg), 0);
    EXPECT_EQ(cfg.comm_port, 6);
    // Read in the send dialect, the saved string gains "\r".
    EXPECT_STREQ(cfg.init_string, "AT&F&C1&D2\r");
}

}  // namespace
}  // namespace kivo

// The kivo.cfg reader and writer, per program.
#include "settings/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace kivo {
namespace {

std::string describe(const FaxConfig& c) {
    std::ostringstream o;
    o << "port=" << c.comm_port << " init=[" << c.init_string << "] phone=[" << c.phone_number
      << "] pulse=" << c.pulse_dial << " repeat=" << c.dial_repeat_times << " nodelay=" << c.no_delay
      << " font=" << c.font_size << " line=" << c.line_space << " ascii=" << c.ascii_space
      << " size=" << c.doc_width << "x" << c.doc_height << " margin=" << c.margin_left << ","
      << c.margin_top << " top=" << c.top_line << " wait=" << c.wait_time << " lc=" << c.line_control
      << " baud=" << c.baud_rate << "/" << c.baud_divisor;
    return o.str();
}

void set(char* field, std::size_t size, const char* text) { std::snprintf(field, size, "%s", text); }

struct Case {
    const char* what;
    Program program;
    const char* text;
    std::function<void(FaxConfig&)> expect;  // applied to the program's defaults
};

const Case cases[] = {
    {"one letter selects CommPort", Program::send, "c 3\n", [](FaxConfig& c) { c.comm_port = 3; }},
    {"Font 20 becomes 24", Program::send, "Font 20", [](FaxConfig& c) { c.font_size = 24; }},
    {"Font 16 stays 16", Program::receive, "Font 16\n", [](FaxConfig&) {}},
    {"WaitTime below 15", Program::send, "WaitTime 5\n", [](FaxConfig& c) { c.wait_time = 15; }},
    {"WaitTime above 255", Program::setup, "WaitTime 999\n", [](FaxConfig& c) { c.wait_time = 255; }},
    {"WaitTime beyond 16 bits", Program::send, "WaitTime 70000\n", [](FaxConfig& c) { c.wait_time = 255; }},
    {"kivorec reads no WaitTime", Program::receive, "WaitTime 100\nCommPort 4\n",
     [](FaxConfig& c) { c.comm_port = 4; }},
    {"NoDelay yes", Program::send, "NoDelay yes", [](FaxConfig& c) { c.no_delay = 1; }},
    {"NoDelay Y", Program::send, "NoDelay Y", [](FaxConfig& c) { c.no_delay = 1; }},
    {"NoDelay 0", Program::send, "NoDelay 0", [](FaxConfig& c) { c.no_delay = 1; }},
    {"NoDelay nope", Program::send, "NoDelay Yes NoDelay nope", [](FaxConfig&) {}},
    {"TelephoneLine pulse", Program::send, "TelephoneLine pulse", [](FaxConfig& c) { c.pulse_dial = 1; }},
    {"TelephoneLine other word", Program::setup, "TelephoneLine Pulse tElephone dtmf",
     [](FaxConfig&) {}},
    {"TopLine", Program::send, "TopLine 3", [](FaxConfig& c) { c.top_line = 3; }},
    {"bare T is TopLine", Program::send, "T 5", [](FaxConfig& c) { c.top_line = 5; }},
    {"Margin doubled", Program::send, "Margin 50 30", [](FaxConfig& c) {
         c.margin_left = 100;
         c.margin_top = 60;
     }},
    {"Margin doubled (kivorec)", Program::receive, "Margin 50 30", [](FaxConfig& c) {
         c.margin_left = 100;
         c.margin_top = 60;
     }},
    {"Margin as written (kivocfg)", Program::setup, "Margin 50 30", [](FaxConfig& c) {
         c.margin_left = 50;
         c.margin_top = 30;
     }},
    {"Margin without numbers keeps the default undoubled", Program::send, "Margin x", [](FaxConfig&) {}},
    {"Size", Program::send, "Size 800 1100", [](FaxConfig& c) {
         c.doc_width = 800;
         c.doc_height = 1100;
     }},
    {"PhoneNumber inner blanks, CR dropped", Program::send, "PhoneNumber  555 12\t34\r\nFont 24\n",
     [](FaxConfig& c) {
         set(c.phone_number, sizeof c.phone_number, "555 12\t34           ");
         c.font_size = 24;
     }},
    {"PhoneNumber of 25 characters", Program::send, "PhoneNumber 1234567890123456789012345\nc 5\n",
     [](FaxConfig& c) {
         set(c.phone_number, sizeof c.phone_number, "12345678901234567890");
         c.comm_port = 5;
     }},
    {"PhoneNumber without value keeps the next line", Program::setup, "PhoneNumber\nCommPort 4\n",
     [](FaxConfig& c) {
         set(c.phone_number, sizeof c.phone_number, "                    ");
         c.comm_port = 4;
     }},
    {"PhoneNumber on the last line without LF", Program::send, "c 1\nPhoneNumber 42",
     [](FaxConfig& c) {
         c.comm_port = 1;
         set(c.phone_number, sizeof c.phone_number, "42                  ");
     }},
    {"InitString of two words", Program::send, "InitString ATZ E0\nc 6",
     [](FaxConfig& c) {
         set(c.init_string, sizeof c.init_string, "ATZ\r");
         c.comm_port = 6;
     }},
    {"InitString second word is a key", Program::setup, "InitString ATZ Font 24",
     [](FaxConfig& c) {
         set(c.init_string, sizeof c.init_string, "ATZ");
         c.font_size = 24;
     }},
    {"InitString cut to 46 plus CR", Program::receive,
     "InitString AT0123456789012345678901234567890123456789012345678901234567\nc 7",
     [](FaxConfig& c) {
         set(c.init_string, sizeof c.init_string, "AT01234567890123456789012345678901234567890123\r");
         c.comm_port = 7;
     }},
    {"InitString cut to 47 in kivocfg", Program::setup,
     "InitString AT0123456789012345678901234567890123456789012345678901234567\nc 7",
     [](FaxConfig& c) {
         set(c.init_string, sizeof c.init_string, "AT012345678901234567890123456789012345678901234");
         c.comm_port = 7;
     }},
    {"over-long keyword is cut and consumed", Program::send,
     "CxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxFont 3", [](FaxConfig& c) { c.comm_port = 3; }},
    {"unknown keyword, then Font", Program::send, "Xyzzy Font 24", [](FaxConfig& c) { c.font_size = 24; }},
    {"value that is not a number is the next keyword", Program::send, "CommPort Font 24",
     [](FaxConfig& c) { c.font_size = 24; }},
    {"a key given twice takes the last value", Program::send, "c 3 c 4", [](FaxConfig& c) { c.comm_port = 4; }},
    {"negative number", Program::send, "LineSpace -4", [](FaxConfig& c) { c.line_space = -4; }},
    {"keys regardless of case, no final LF", Program::send, "dialrepeattimes 7\r\nasciispace 5\r\nlINESPACE 9",
     [](FaxConfig& c) {
         c.dial_repeat_times = 7;
         c.ascii_space = 5;
         c.line_space = 9;
     }},
};

TEST(ConfigParse, TableOfKeysAndValues) {
    for (const Case& tc : cases) {
        FaxConfig got = config_defaults(tc.program);
        config_parse(got, tc.program, tc.text);
        FaxConfig want = config_defaults(tc.program);
        tc.expect(want);
        EXPECT_EQ(describe(got), describe(want)) << tc.what;
    }
}

TEST(ConfigParse, DefaultsPerProgram) {
    EXPECT_STREQ(config_defaults(Program::send).init_string, "AT&F&C1&D2\r");
    EXPECT_STREQ(config_defaults(Program::receive).init_string, "AT&F&C1&D2&K3\r");
    EXPECT_STREQ(config_defaults(Program::setup).init_string, "AT&FE1&C1&D2&K3");
    EXPECT_STREQ(config_defaults(Program::send).phone_number, "                    ");
    EXPECT_STREQ(config_defaults(Program::setup).phone_number, "1-234-567-8900      ");
    EXPECT_EQ(config_defaults(Program::send).margin_left, 116);
    EXPECT_EQ(config_defaults(Program::setup).margin_left, 64);
}

TEST(ConfigParse, ShippedFileReadBySender) {
    FaxConfig c = config_defaults(Program::send);
    ASSERT_EQ(config_read(c, Program::send, KIVO_SOURCE_DIR "/kivo.cfg"), 0);
    FaxConfig want = config_defaults(Program::send);
    set(want.init_string, sizeof want.init_string, "AT&FE1&C1&D2&K3\r");
    set(want.phone_number, sizeof want.phone_number, "1-234-567-8900      ");
    want.margin_left = 128;
    want.margin_top = 128;
    EXPECT_EQ(describe(c), describe(want));
}

TEST(ConfigProgramDir, DirectoryOfPath) {
    EXPECT_EQ(directory_of("/opt/fax/kivosend"), "/opt/fax/");
    EXPECT_EQ(directory_of("/kivosend"), "/");
    EXPECT_EQ(directory_of("kivosend"), "");
    program_dir = "/";
    EXPECT_EQ(config_path(), "/kivo.cfg");
    program_dir_init("ignored");
    EXPECT_EQ(program_dir.back(), '/');
    EXPECT_NE(program_dir.find("tests"), std::string::npos) << program_dir;
}

class ConfigFiles : public ::testing::Test {
protected:
    // The user's own settings are looked for in the test's directory,
    // where there are none, never in the home of whoever runs the tests.
    void SetUp() override {
        program_dir = dir_.path();
        setenv("XDG_CONFIG_HOME", (dir_.path() + "config").c_str(), 1);
    }
    kivo::test::TempDir dir_;
};

TEST_F(ConfigFiles, SavedDefaultsReadLineByLine) {
    ASSERT_EQ(config_save(config_defaults(Program::setup)), 1);
    std::ifstream f(dir_.path() + "kivo.cfg", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text,
              "CommPort         2\n"
              "InitString       AT&FE1&C1&D2&K3\n"
              "PhoneNumber      1-234-567-8900      \n"
              "TelephoneLine    Tone\n"
              "DialRepeatTimes  3\n"
              "NoDelay          No\n"
              "Font             16\n"
              "LineSpace        12\n"
              "AsciiSpace       2\n"
              "Size             748        1002\n"
              "Margin           64        64\n"
              "TopLine          7\n"
              "WaitTime         55\n");
}

TEST_F(ConfigFiles, EditedValuesSurviveSaveAndLoad) {
    FaxConfig c = config_defaults(Program::setup);
    c.comm_port = 8;
    set(c.init_string, sizeof c.init_string, "ATX4&K0");
    set(c.phone_number, sizeof c.phone_number, "+49 30 1234");  // typed, shorter than 20
    c.pulse_dial = 1;
    c.dial_repeat_times = 9;
    c.no_delay = 1;
    c.font_size = 24;
    c.line_space = 4;
    c.ascii_space = 0;
    c.doc_width = 800;
    c.doc_height = 1100;
    c.margin_left = 30;
    c.margin_top = 40;
    c.top_line = 13;  // only the low three bits are kept
    c.wait_time = 120;
    ASSERT_EQ(config_save(c), 1);

    FaxConfig back = config_defaults(Program::setup);
    ASSERT_EQ(config_load(back, Program::setup), 0);
    c.top_line = 5;
    set(c.phone_number, sizeof c.phone_number, "+49 30 1234         ");
    EXPECT_EQ(describe(back), describe(c));
}

TEST_F(ConfigFiles, MissingOrUnreadableFileEndsSenderAndReceiver) {
    // A directory in the file's place cannot be read: it counts as missing.
    const std::string path = dir_.path() + "kivo.cfg";
    for (bool directory : {false, true}) {
        if (directory) {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        }
        for (Program p : {Program::send, Program::receive}) {
            FaxConfig c = config_defaults(p);
            // The message goes to the standard output; the check reads it
            // from the standard error.
            EXPECT_EXIT(
                {
                    dup2(STDERR_FILENO, STDOUT_FILENO);
                    config_load(c, p);
                },
                ::testing::ExitedWithCode(255),
                "^\aThe " + path + " configuration file not found!\nLooked for it in:\n  " + path)
                << directory;
        }
        FaxConfig c = config_defaults(Program::setup);
        EXPECT_EQ(config_load(c, Program::setup), 1) << directory;
        EXPECT_EQ(describe(c), describe(config_defaults(Program::setup)));
    }
}

TEST_F(ConfigFiles, UnwritableFileIsReported) {
    program_dir = dir_.path() + "missing-subdir/";
    EXPECT_EQ(config_save(config_defaults(Program::setup)), 0);
}

}  // namespace
}  // namespace kivo

// The kivo.cfg reader and writer, per program.
#include "settings/config.h"
#include "settings/config_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "settings/mail_config.h"
#include "settings/service_config.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

// Prints every compared field into one line, so a failing EXPECT_EQ shows all differences at once.
// A field left out here goes unchecked wherever describe is compared.
std::string describe(const FaxConfig& c) {
    std::ostringstream o;
    o << "port=" << c.comm_port << " init=[" << c.init_string << "] phone=[" << c.phone_number
      << "] pulse=" << c.pulse_dial << " repeat=" << c.dial_repeat_times << " nodelay=" << c.no_delay
      << " font=" << c.font_size << " line=" << c.line_space << " ascii=" << c.ascii_space << " size=" << c.doc_width
      << "x" << c.doc_height << " margin=" << c.margin_left << "," << c.margin_top << " top=" << c.top_line
      << " wait=" << c.wait_time << " lc=" << c.line_control << " baud=" << c.baud_rate << "/" << c.baud_divisor
      << " bad=" << c.bad_lines_percent << "%," << c.bad_lines_run;
    return o.str();
}

// snprintf truncates to size and always ends with a NUL, so literals fill the fixed char arrays
// without running past them.
void set(char* field, std::size_t size, const char* text) { std::snprintf(field, size, "%s", text); }

// expect edits a fresh copy of the program's defaults into the wanted result. A lambda that does
// nothing means the text must leave every default as it was.
struct Case {
    const char* what;
    const ConfigDialect& program;
    const char* text;
    std::function<void(FaxConfig&)> expect;  // applied to the program's defaults
};

// Rules the rows hold the reader to: a key matches by its first letter and in any case, an
// over-long word is consumed whole, so a Font glued to it is no key, unknown words are passed
// over, a value that is no number is read as the next key, and the last of repeated keys wins.
// Font 20 becomes 24 while 16 stays, and WaitTime is clamped to 15..255, even past 16 bits, while
// kivorec ignores it. Yes, Y and even 0 turn NoDelay on, and a later NoDelay nope turns it off
// again.
const Case cases[] = {
    {"one letter selects CommPort", send_config, "c 3\n", [](FaxConfig& c) { c.comm_port = 3; }},
    {"Font 20 becomes 24", send_config, "Font 20", [](FaxConfig& c) { c.font_size = 24; }},
    {"Font 16 stays 16", receive_config, "Font 16\n", [](FaxConfig&) {}},
    {"WaitTime below 15", send_config, "WaitTime 5\n", [](FaxConfig& c) { c.wait_time = 15; }},
    {"WaitTime above 255", setup_config, "WaitTime 999\n", [](FaxConfig& c) { c.wait_time = 255; }},
    {"WaitTime beyond 16 bits", send_config, "WaitTime 70000\n", [](FaxConfig& c) { c.wait_time = 255; }},
    {"kivorec reads no WaitTime", receive_config, "WaitTime 100\nCommPort 4\n", [](FaxConfig& c) { c.comm_port = 4; }},
    {"NoDelay yes", send_config, "NoDelay yes", [](FaxConfig& c) { c.no_delay = 1; }},
    {"NoDelay Y", send_config, "NoDelay Y", [](FaxConfig& c) { c.no_delay = 1; }},
    {"NoDelay 0", send_config, "NoDelay 0", [](FaxConfig& c) { c.no_delay = 1; }},
    {"NoDelay nope", send_config, "NoDelay Yes NoDelay nope", [](FaxConfig&) {}},
    {"TelephoneLine pulse", send_config, "TelephoneLine pulse", [](FaxConfig& c) { c.pulse_dial = 1; }},
    {"TelephoneLine other word", setup_config, "TelephoneLine Pulse tElephone dtmf", [](FaxConfig&) {}},
    {"TopLine", send_config, "TopLine 3", [](FaxConfig& c) { c.top_line = 3; }},
    {"bare T is TopLine", send_config, "T 5", [](FaxConfig& c) { c.top_line = 5; }},
    {"Margin doubled", send_config, "Margin 50 30",
     [](FaxConfig& c) {
         // kivosend doubles margins on reading, so 50 30 is stored as 100 60.
         c.margin_left = 100;
         c.margin_top = 60;
     }},
    {"Margin doubled (kivorec)", receive_config, "Margin 50 30",
     [](FaxConfig& c) {
         // kivorec doubles them the same way.
         c.margin_left = 100;
         c.margin_top = 60;
     }},
    {"Margin as written (kivocfg)", setup_config, "Margin 50 30",
     [](FaxConfig& c) {
         // kivocfg stores margins as written: 50 30 stays 50 30.
         c.margin_left = 50;
         c.margin_top = 30;
     }},
    {"Margin without numbers keeps the default undoubled", send_config, "Margin x", [](FaxConfig&) {}},
    {"Size", send_config, "Size 800 1100",
     [](FaxConfig& c) {
         // Size is stored as written, with no doubling. The Margin line without numbers, just
         // above, leaves kivosend's default undoubled.
         c.doc_width = 800;
         c.doc_height = 1100;
     }},
    {"PhoneNumber inner blanks, CR dropped", send_config, "PhoneNumber  555 12\t34\r\nFont 24\n",
     [](FaxConfig& c) {
         set(c.phone_number, sizeof c.phone_number, "555 12\t34           ");
         // PhoneNumber takes the rest of the line and keeps inner blanks and tabs. It drops the CR
         // and pads with spaces to 20 characters, so the nine characters of 555 12, a tab and 34
         // get eleven spaces.
         c.font_size = 24;
     }},
    {"PhoneNumber of 25 characters", send_config, "PhoneNumber 1234567890123456789012345\nc 5\n",
     [](FaxConfig& c) {
         set(c.phone_number, sizeof c.phone_number, "12345678901234567890");
         // A 25-character number keeps its first 20, and the rest of the line is dropped, so c 5
         // on the next line is still read.
         c.comm_port = 5;
     }},
    {"PhoneNumber without value keeps the next line", setup_config, "PhoneNumber\nCommPort 4\n",
     [](FaxConfig& c) {
         set(c.phone_number, sizeof c.phone_number, "                    ");
         // With no value the number is 20 blanks, and the newline ends it, so CommPort 4 is not
         // taken as its value.
         c.comm_port = 4;
     }},
    {"PhoneNumber on the last line without LF", send_config, "c 1\nPhoneNumber 42",
     [](FaxConfig& c) {
         // A last line without LF is still read, and its value is padded.
         c.comm_port = 1;
         set(c.phone_number, sizeof c.phone_number, "42                  ");
     }},
    {"InitString of two words", send_config, "InitString ATZ E0\nc 6",
     [](FaxConfig& c) {
         set(c.init_string, sizeof c.init_string, "ATZ\r");
         // The sender keeps only InitString's first word and appends a CR; E0 changes nothing.
         c.comm_port = 6;
     }},
    {"InitString second word is a key", setup_config, "InitString ATZ Font 24",
     [](FaxConfig& c) {
         set(c.init_string, sizeof c.init_string, "ATZ");
         // kivocfg appends no CR, and a second word that names a setting is read as that setting,
         // here Font 24.
         c.font_size = 24;
     }},
    {"InitString cut to 46 plus CR", receive_config,
     "InitString AT0123456789012345678901234567890123456789012345678901234567\nc 7",
     [](FaxConfig& c) {
         set(c.init_string, sizeof c.init_string, "AT01234567890123456789012345678901234567890123\r");
         // kivorec cuts the value to 46 characters, AT and 44 digits, and then appends a CR.
         c.comm_port = 7;
     }},
    {"InitString cut to 47 in kivocfg", setup_config,
     "InitString AT0123456789012345678901234567890123456789012345678901234567\nc 7",
     [](FaxConfig& c) {
         set(c.init_string, sizeof c.init_string, "AT012345678901234567890123456789012345678901234");
         // kivocfg cuts it to 47 characters, AT and 45 digits, with no CR.
         c.comm_port = 7;
     }},
    {"over-long keyword is cut and consumed", send_config, "CxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxFont 3",
     [](FaxConfig& c) { c.comm_port = 3; }},
    {"unknown keyword, then Font", send_config, "Xyzzy Font 24", [](FaxConfig& c) { c.font_size = 24; }},
    {"value that is not a number is the next keyword", send_config, "CommPort Font 24",
     [](FaxConfig& c) { c.font_size = 24; }},
    {"a key given twice takes the last value", send_config, "c 3 c 4", [](FaxConfig& c) { c.comm_port = 4; }},
    {"negative number", send_config, "LineSpace -4", [](FaxConfig& c) { c.line_space = -4; }},
    {"page limits", receive_config, "BadLinesPercent 20\nRunOfBadLines 30\n",
     [](FaxConfig& c) {
         // kivorec takes its page limits as given while they are in range.
         c.bad_lines_percent = 20;
         c.bad_lines_run = 30;
     }},
    {"page limits out of range", receive_config, "b 250 r -3",
     [](FaxConfig& c) {
         // Out-of-range limits are clamped, 250 to 100 and -3 to 0, here reached through the
         // one-letter keys b and r.
         c.bad_lines_percent = 100;
         c.bad_lines_run = 0;
     }},
    {"a prose comment sets nothing", send_config, "# Initial settings for the modem, Size and TopLine\nFont 24\n",
     [](FaxConfig& c) { c.font_size = 24; }},
    {"a comment after a value", receive_config, "CommPort 4 # the modem on COM4\nLineSpace 9 #tight\n",
     [](FaxConfig& c) {
         // A '#' after a number starts a comment that runs to the end of the line.
         c.comm_port = 4;
         // No blank is needed after the '#'. The string values of the next row keep a '#' as part
         // of themselves.
         c.line_space = 9;
     }},
    {"a '#' inside a value is the value's", setup_config, "InitString AT#CLS=1\nPhoneNumber 555 #2\n",
     [](FaxConfig& c) {
         set(c.init_string, sizeof c.init_string, "AT#CLS=1");
         set(c.phone_number, sizeof c.phone_number, "555 #2              ");
     }},
    {"keys regardless of case, no final LF", send_config, "dialrepeattimes 7\r\nasciispace 5\r\nlINESPACE 9",
     [](FaxConfig& c) {
         // Names match in any case, CRLF endings read like LF, and a last line without LF still
         // counts.
         c.dial_repeat_times = 7;
         c.ascii_space = 5;
         c.line_space = 9;
     }},
};

// Each row is parsed into the program's defaults and compared over every described field with the
// defaults after the row's edits. Any field the text touches unexpectedly fails the row.
TEST(ConfigParse, TableOfKeysAndValues) {
    for (const Case& tc : cases) {
        FaxConfig got = config_defaults(tc.program);
        config_parse(got, tc.program, tc.text);
        FaxConfig want = config_defaults(tc.program);
        tc.expect(want);
        EXPECT_EQ(describe(got), describe(want)) << tc.what;
    }
}

// Defaults differ by program. The sender's and kivorec's init strings end with a CR and kivocfg's
// does not, kivocfg's phone number is a filled sample where the sender's is blanks, and the left
// margins are 116 and 64.
TEST(ConfigParse, DefaultsPerProgram) {
    EXPECT_STREQ(config_defaults(send_config).init_string, "AT&F&C1&D2\r");
    EXPECT_STREQ(config_defaults(receive_config).init_string, "AT&F&C1&D2&K3\r");
    EXPECT_STREQ(config_defaults(setup_config).init_string, "AT&FE1&C1&D2&K3");
    EXPECT_STREQ(config_defaults(send_config).phone_number, "                    ");
    EXPECT_STREQ(config_defaults(setup_config).phone_number, "1-234-567-8900      ");
    EXPECT_EQ(config_defaults(send_config).margin_left, 116);
    EXPECT_EQ(config_defaults(setup_config).margin_left, 64);
}

// config_read returns 0 when the file was read. The shipped file holds kivocfg's defaults, as the
// last check of the next test shows. So the sender differs from its defaults only by the CR
// appended to InitString, the padded phone number, and Margin 64 64 doubled to 128.
TEST(ConfigParse, ShippedFileReadBySender) {
    FaxConfig c = config_defaults(send_config);
    ASSERT_EQ(config_read(c, send_config, KIVO_SOURCE_DIR "/kivo.cfg"), 0);
    FaxConfig want = config_defaults(send_config);
    set(want.init_string, sizeof want.init_string, "AT&FE1&C1&D2&K3\r");
    set(want.phone_number, sizeof want.phone_number, "1-234-567-8900      ");
    want.margin_left = 128;
    want.margin_top = 128;
    EXPECT_EQ(describe(c), describe(want));
}

// The shipped file: every program reads it without a note, the service's
// lines in it are comments to every reader (the service keeps its
// defaults), and kivocfg saving the defaults over it leaves it as it is.
TEST(ConfigParse, ShippedFileIsQuietAndKeptWhole) {
    // Binary mode keeps the bytes as they are, so the last comparison with config_text is exact.
    std::ifstream f(KIVO_SOURCE_DIR "/kivo.cfg", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (const ConfigDialect* dialect : {&send_config, &receive_config, &setup_config}) {
        FaxConfig c = config_defaults(*dialect);
        std::vector<std::string> notes;
        config_parse(c, *dialect, text, &notes);
        // gtest streams the message only when the expectation fails, that is when notes holds an
        // entry for front() to return.
        EXPECT_TRUE(notes.empty()) << notes.front();
    }
    // config_errors is the strict check, and an empty list means every line passes it.
    EXPECT_EQ(config_errors(send_config, text), std::vector<std::string>{}) << "kivod reads it strictly";
    ServiceConfig service;
    std::vector<std::string> errors;
    service_config_parse(service, text, &errors);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(service.max_tries, 3);
    EXPECT_EQ(service.max_pages, 500);
    EXPECT_EQ(service.web_listen, "127.0.0.1:8460");
    EXPECT_TRUE(service.fax_ports.empty());
    MailConfig mail;
    mail_config_parse(mail, text);
    EXPECT_TRUE(mail.allow.empty());
    EXPECT_EQ(mail.command, "/usr/sbin/sendmail -t -i");
    // config_text rewrites the old text with the given values. Writing kivocfg's defaults over the
    // shipped file gives it back byte for byte.
    EXPECT_EQ(config_text(config_defaults(setup_config), text), text);
}

// A word that is no setting's name is read as the original reader reads it
// (by its first letter) and said so, with its line; settings' names in any
// case, the service's and mail's, values and comment marks are not.
TEST(ConfigParse, WordsThatAreNoSettingAreNoted) {
    const struct {
        const char* text;
        std::vector<std::string> notes;
        std::int16_t margin_left;  // kivosend's, after reading
    } rows[] = {
        {"CommPort 2\n\nMaxTry 300\n", {"line 3: MaxTry is not a setting; read as Margin"}, 600},
        {"margin 10 10\nMAXTRIES 3\nmailallow a@b.org\n# FaxPorts /dev/ttyS0\n", {}, 20},
        {"Fonts 24\nTopline 1\nTeleLine Pulse\n",
         {"line 1: Fonts is not a setting; read as Font", "line 3: TeleLine is not a setting; read as TelephoneLine"},
         116},
        {"Font sixteen\n", {"line 1: sixteen is not a setting; read as Size"}, 116},
        {"Zoom 2\n", {"line 1: Zoom is not a setting; ignored"}, 116},
        {"Bad\x01Key 5\n", {"line 1: Bad?Key is not a setting; read as BadLinesPercent"}, 116},
    };
    // Topline, differing only in case, draws no note. sixteen is no number, so it is taken as the
    // next word and read as Size, and Zoom is ignored. A control byte shows as '?' in the note.
    for (const auto& row : rows) {
        FaxConfig c = config_defaults(send_config);
        std::vector<std::string> notes;
        config_parse(c, send_config, row.text, &notes);
        EXPECT_EQ(notes, row.notes) << row.text;
        EXPECT_EQ(c.margin_left, row.margin_left) << row.text;
    }
    // kivorec reads no wait time: a W word is passed over there.
    FaxConfig c = config_defaults(receive_config);
    std::vector<std::string> notes;
    // Wait would be WaitTime by its first letter, but kivorec reads none, so it is noted as
    // ignored. WaitTime itself is a setting's name and draws no note.
    config_parse(c, receive_config, "Wait 30\nWaitTime 30\n", &notes);
    EXPECT_EQ(notes, std::vector<std::string>{"line 1: Wait is not a setting; ignored"});
}

// kivod reads the file strictly: each line it cannot read is named with
// its number, comments and every reader's settings pass.
TEST(ConfigErrors, LinesAStrictReaderCannotRead) {
    // The first text passes: comments, indented ones, blank lines, trailing comments and other
    // readers' settings such as RetryBusy, MailTo, SipServer and Route. The other texts fail on a
    // prose line, on values a setting does not take (including a third number for Size), on
    // one-letter keys the lenient reader accepts, on a misspelt MaxTry, on a control byte shown as
    // '?', and on a dash rule.
    const struct {
        const char* text;
        std::vector<std::string> errors;
    } rows[] = {
        {"# Initial settings for the modem\nCommPort 2 # COM2\n\n  #indented\nRetryBusy 30\nMailTo a@b.org\n"
         "SipServer pbx\nRoute * -> folder:/srv/fax\nWaitTime 55\n",
         {}},
        {"CommPort 2\nInitial settings for the modem\nFont 16\n", {"line 2: \"Initial\" is not a setting"}},
        {"Font sixteen\nSize 748 1002 999\n",
         {"line 1: Font does not take \"sixteen\"", "line 2: Size does not take \"999\""}},
        {"c 3\n", {"line 1: \"c\" is not a setting"}},
        {"MaxTry 3\nFont 16\n", {"line 1: \"MaxTry\" is not a setting"}},
        {"Bad\x01Key 5\n", {"line 1: \"Bad?Key\" is not a setting"}},
        {"-- settings --\n", {"line 1: \"--\" is not a setting"}},
    };
    for (const auto& row : rows) EXPECT_EQ(config_errors(send_config, row.text), row.errors) << row.text;
}

// directory_of keeps the trailing slash and gives an empty string for a bare name, and config_path
// appends kivo.cfg to a directory. program_directory gives the test binary's directory, not a
// directory taken from its argument, which has no slash.
TEST(ConfigProgramDir, DirectoryOfPath) {
    EXPECT_EQ(directory_of("/opt/fax/kivosend"), "/opt/fax/");
    EXPECT_EQ(directory_of("/kivosend"), "/");
    EXPECT_EQ(directory_of("kivosend"), "");
    EXPECT_EQ(config_path("/"), "/kivo.cfg");
    const std::string program_dir = program_directory("ignored");
    EXPECT_EQ(program_dir.back(), '/');
    EXPECT_NE(program_dir.find("tests"), std::string::npos) << program_dir;
}

// Members are set up in the order they are declared, so dir_ exists before path_ and env_ use its
// path.
class ConfigFiles : public ::testing::Test {
protected:
    kivo::test::TempDir dir_;
    std::string path_ = config_path(dir_.path());
    // The user's own settings are looked for in the test's directory,
    // where there are none, never in the home of whoever runs the tests.
    ConfigEnv env_{dir_.path() + "config", ""};
};

// With no file present, saving writes each kivocfg setting in a fixed order, names padded to 17
// characters, flags as words such as Tone and No, and the phone number with its trailing blanks.
// The page limits, which kivocfg does not edit, are not written, and config_save_to returns 1.
TEST_F(ConfigFiles, SavedDefaultsReadLineByLine) {
    ASSERT_EQ(config_save_to(config_defaults(setup_config), path_), 1);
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

// Every field kivocfg edits is changed, saved, and loaded back through the search, which tries the
// file beside the given directory first.
TEST_F(ConfigFiles, EditedValuesSurviveSaveAndLoad) {
    FaxConfig c = config_defaults(setup_config);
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
    ASSERT_EQ(config_save_to(c, path_), 1);

    FaxConfig back = config_defaults(setup_config);
    // config_load returns 0 when a file was found and read.
    ASSERT_EQ(config_load(back, setup_config, dir_.path(), env_), 0);
    // 13 is binary 1101, and its low three bits, 101, give 5.
    c.top_line = 5;
    set(c.phone_number, sizeof c.phone_number, "+49 30 1234         ");
    EXPECT_EQ(describe(back), describe(c));
}

// Saving over an existing file keeps comments, blank lines and unknown keys where they stand. It
// rewrites each setting line in place, keeping a trailing comment, and appends the settings the
// file lacked, in the fixed order.
TEST_F(ConfigFiles, SaveKeepsCommentsAndOtherKeysInPlace) {
    const std::string path = dir_.path() + "kivo.cfg";
    {
        std::ofstream f(path, std::ios::binary);
        f << "# office modem, see the wiki\r\n"
             "# the dealer's Size 800 1100 and Font 24 failed\n"  // prose: no setting
             "CommPort 5  # the fax modem\r\n"
             "ModemType usr-courier\n"
             "\n"
             "Font 24\n"
             "BadLinesPercent  2\n"      // read by kivorec only, not edited
             "FaxLog /var/log/fax.log";  // another tool's key, no final LF
    }
    FaxConfig c = config_defaults(setup_config);
    c.comm_port = 7;
    ASSERT_EQ(config_save_to(c, path), 1);
    std::ifstream f(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Kept lines keep their CRLF, a rewritten line ends in LF, and the last line gains the LF it
    // lacked.
    EXPECT_EQ(text,
              "# office modem, see the wiki\r\n"
              "# the dealer's Size 800 1100 and Font 24 failed\n"
              "CommPort         7  # the fax modem\n"
              "ModemType usr-courier\n"
              "\n"
              "Font             16\n"
              "BadLinesPercent  2\n"
              "FaxLog /var/log/fax.log\n"
              "InitString       AT&FE1&C1&D2&K3\n"
              "PhoneNumber      1-234-567-8900      \n"
              "TelephoneLine    Tone\n"
              "DialRepeatTimes  3\n"
              "NoDelay          No\n"
              "LineSpace        12\n"
              "AsciiSpace       2\n"
              "Size             748        1002\n"
              "Margin           64        64\n"
              "TopLine          7\n"
              "WaitTime         55\n");
    FaxConfig back = config_defaults(setup_config);
    ASSERT_EQ(config_load(back, setup_config, dir_.path(), env_), 0);
    // The kept BadLinesPercent line is read back, so the expectation takes its value too.
    c.bad_lines_percent = 2;
    EXPECT_EQ(describe(back), describe(c));
}

TEST(ConfigText, LinesTheReaderTakesAsSettingsAreReplaced) {
    // Whatever the reader would read a value from is a setting's line, so
    // that no kept line can override a saved value.
    FaxConfig c = config_defaults(setup_config);
    c.font_size = 24;
    const std::string font = "Font             24\n";
    const struct {
        const char* old_text;
        std::string starts;  // the new text's beginning
    } rows[] = {
        {"Font 16\nfont 16\nF 16\n", font + "CommPort"},   // later lines for it dropped
        {"fo 16\n# note\n", font + "# note\nCommPort"},    // any spelling the reader takes
        {"# Font 16\n", "# Font 16\nCommPort"},            // a comment sets nothing and stays
        {"# Fonts differ\n", "# Fonts differ\nCommPort"},  // a word without a value does not
        {"Font 24 Comm 3\n", "CommPort         2\n" + font + "InitString"},
        {"", "CommPort         2\nInitString"},
    };
    // Each spelling the reader takes for Font, full, lower case or cut short, is replaced: the
    // first in place, and later ones dropped. A line with both Font and Comm gives way to both
    // settings' lines in the saved order, and an empty old text gives the saved list alone.
    for (const auto& row : rows) {
        const std::string text = config_text(c, row.old_text);
        // Only the beginning is compared, and a failure prints both the old text and the new.
        EXPECT_EQ(text.substr(0, row.starts.size()), row.starts) << row.old_text << "\n--- gave:\n" << text;
        FaxConfig back = config_defaults(setup_config);
        // Parsing the new text must give back exactly c, so no kept line can override a saved
        // value.
        config_parse(back, setup_config, text);
        EXPECT_EQ(describe(back), describe(c)) << row.old_text;
    }
}

TEST_F(ConfigFiles, MissingOrUnreadableFileIsNotFound) {
    // A directory in the file's place cannot be read: it counts as missing.
    const std::string path = dir_.path() + "kivo.cfg";
    // The first pass has no file, and the second puts a directory at the file's path.
    for (bool directory : {false, true}) {
        if (directory) {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        }
        for (const ConfigDialect* d : {&send_config, &receive_config, &setup_config}) {
            FaxConfig c = config_defaults(*d);
            ConfigSearch search;
            // For each of the three programs config_load returns 1 when nothing is read, and it
            // leaves the defaults as they were.
            EXPECT_EQ(config_load(c, *d, dir_.path(), env_, &search), 1) << directory;
            EXPECT_EQ(describe(c), describe(config_defaults(*d)));
            // rfind from position 0 tests for a prefix. The prefix ends right after the first
            // path, so it fits both passes: a missing file is followed by the other places, and a
            // directory by its reason, which ends the list.
            EXPECT_EQ(config_not_found_message(search).rfind("\aThe " + path +
                                                                 " configuration file not found!\n"
                                                                 "Looked for it in:\n  " +
                                                                 path,
                                                             0),
                      0u)
                << config_not_found_message(search);
        }
    }
}

// A file in a directory that does not exist is not written, and config_save_to returns 0, making
// no directory of its own.
TEST_F(ConfigFiles, UnwritableFileIsReported) {
    EXPECT_EQ(config_save_to(config_defaults(setup_config), dir_.path() + "missing-subdir/kivo.cfg"), 0);
}

}  // namespace
}  // namespace kivo

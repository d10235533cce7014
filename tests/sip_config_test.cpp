// The SIP line's settings: each key read by its whole name, its range and
// form checked, sip.cfg winning over kivo.cfg, the password taken only
// from a file others cannot read, and the other programs' reader passing
// over the lines (SipServer is no page size); the addresses calls are taken
// from; and the bound on log lines that outside sources cause.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "settings/config.h"
#include "settings/log_limit.h"
#include "settings/sip_config.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

// Writes the text and then sets the mode, because the mode decides whether read_sip_config takes a
// password from the file.
void write(const std::string& path, const std::string& text, mode_t mode) {
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before chmod runs.
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// Key names match without regard to case (sipuser sets user), the password keeps its inner space,
// and a non-SIP key such as Size is passed over without failing the parse.
TEST(SipConfig, GoodValues) {
    SipConfig c;
    std::string error;
    ASSERT_TRUE(sip_config_parse(c,
                                 "SipServer pbx.example.org:5070\nsipuser 100\nSipPassword s3cret word\n"
                                 "SipChannels 64\nSipListen [::1]:0\nSipT38 NO\nSipRedundancy 0\nSipPlayout 200\n"
                                 "SipMediaPorts 40000-40099\n"
                                 "SipKeepAlive 5\n"
                                 "Size 0 0\n",
                                 true, "kivo.cfg", error))
        << error;
    EXPECT_TRUE(c.enabled());
    EXPECT_EQ(c.server, "pbx.example.org:5070");
    EXPECT_EQ(c.user, "100");
    EXPECT_EQ(c.password, "s3cret word");
    EXPECT_EQ(c.channels, 64);
    // Port 0 is accepted for SipListen, although the bad cases refuse it for SipServer and
    // SipAllow.
    EXPECT_EQ(c.listen, "[::1]:0");
    // NO reads as off, so the yes/no words are matched without regard to case too.
    EXPECT_FALSE(c.t38);
    EXPECT_EQ(c.redundancy, 0);
    EXPECT_EQ(c.playout_ms, 200);
    // A range of 100 ports is taken; the bad cases refuse a three-port range as well as 1000-2000
    // and 40000-70000.
    EXPECT_EQ(c.media_low, 40000);
    EXPECT_EQ(c.media_high, 40099);
    EXPECT_EQ(c.keep_alive_s, 5);
    EXPECT_TRUE(c.warning.empty());

    // With no SIP key at all, the line is off and every setting checked below keeps its default.
    SipConfig defaults;
    ASSERT_TRUE(sip_config_parse(defaults, "Size 1728 2200\n", true, "kivo.cfg", error));
    EXPECT_FALSE(defaults.enabled());
    EXPECT_EQ(defaults.channels, 2);
    EXPECT_EQ(defaults.listen, "0.0.0.0:5060");
    EXPECT_EQ(defaults.media_low, 16384);
    EXPECT_EQ(defaults.media_high, 32767);
    EXPECT_EQ(defaults.keep_alive_s, 20);
}

TEST(SipConfig, EachBadValueIsOneLine) {
    // The cases cover numbers out of range or with trailing text, missing values, values with
    // spaces, port 0 or past 65535, URI parameters, a user part, an unbracketed or unclosed IPv6
    // address, and a control character in the password.
    const char* bad[] = {
        "SipChannels 0",    "SipChannels 65",     "SipChannels 2x",      "SipChannels",      "SipRedundancy 8",
        "SipRedundancy -1", "SipPlayout 19",      "SipPlayout 201",      "SipT38 maybe",     "SipServer",
        "SipServer a b",    "SipServer pbx:0",    "SipServer pbx:65536", "SipServer pbx;lr", "SipServer u@pbx",
        "SipServer ::1",    "SipServer [::1",     "SipListen 1.2.3.4:x", "SipUser 10 0",     "SipUser <sip:x>",
        "SipUser ",         "SipPassword a\x01z", "SipAllow",            "SipAllow pbx.example.org",
        "SipAllow 10.0.0.9:0", "SipAllow 10.0.0.9;lr", "SipAllow 300.1.1.1", "SipAllow [::1",
        "SipMediaPorts 20000", "SipMediaPorts 1000-2000", "SipMediaPorts 40000-70000", "SipMediaPorts 30000-30002",
        "SipMediaPorts 2-1x",
        "SipUser ",         "SipPassword a\x01z", "SipKeepAlive 4",   "SipKeepAlive 3601", "SipKeepAlive 1m",
    };
    for (const char* line : bad) {
        // A fresh SipConfig for each case, so nothing from an earlier case is carried over.
        SipConfig c;
        std::string error;
        EXPECT_FALSE(sip_config_parse(c, std::string(line) + "\n", true, "kivo.cfg", error)) << line;
        EXPECT_EQ(error.find('\n'), std::string::npos) << line;
        // rfind from position 0 can only match at the start, so this checks that the error begins
        // with the prefix.
        EXPECT_EQ(error.rfind("kivo.cfg: line 1: Sip", 0), 0u) << error;
    }
}

// read_sip_config reads kivo.cfg and then sip.cfg in the same directory; each block rewrites a
// file and reads again into a new SipConfig.
TEST(SipConfig, FilesAndThePasswordsPlace) {
    test::TempDir dir;
    const std::string cfg = dir.path() + "kivo.cfg";
    std::string error;
    {
        // No kivo.cfg: the line is off, no error.
        SipConfig c;
        ASSERT_TRUE(read_sip_config(cfg, c, error)) << error;
        EXPECT_FALSE(c.enabled());
    }
    // The password in a file everybody reads is not used, with one note;
    // sip.cfg (0640) gives it, and its values win.
    write(cfg, "SipServer pbx\nSipUser 100\nSipPassword open\nSipChannels 4\n", 0644);
    {
        SipConfig c;
        ASSERT_TRUE(read_sip_config(cfg, c, error)) << error;
        // A file that everyone can read costs only the password: the read still succeeds, and
        // SipChannels 4 is kept.
        EXPECT_TRUE(c.password.empty());
        EXPECT_NE(c.warning.find("SipPassword not used"), std::string::npos);
        EXPECT_EQ(c.channels, 4);
    }
    write(dir.path() + "sip.cfg", "SipPassword hidden\nSipChannels 8\n", 0640);
    {
        SipConfig c;
        ASSERT_TRUE(read_sip_config(cfg, c, error)) << error;
        EXPECT_EQ(c.password, "hidden");
        // sip.cfg's 8 replaces kivo.cfg's 4, while SipUser, set only in kivo.cfg, stays.
        EXPECT_EQ(c.channels, 8);
        EXPECT_EQ(c.user, "100");
    }
    write(dir.path() + "sip.cfg", "SipPassword hidden\n", 0644);
    {
        SipConfig c;
        ASSERT_TRUE(read_sip_config(cfg, c, error)) << error;
        // The same rule holds for sip.cfg itself: at 0644 its password is dropped too.
        EXPECT_TRUE(c.password.empty());
    }
    write(dir.path() + "sip.cfg", "SipChannels 99\n", 0640);
    {
        SipConfig c;
        EXPECT_FALSE(read_sip_config(cfg, c, error));
        // An error in sip.cfg names sip.cfg and its own line number, not kivo.cfg.
        EXPECT_NE(error.find("sip.cfg: line 1: SipChannels"), std::string::npos) << error;
    }
    // sip.cfg holds SIP settings alone: a word kivosip cannot read there
    // (a misspelt key, say) stops the start with its line; comments pass.
    write(dir.path() + "sip.cfg", "# the trunk's secret\nSipPassword hidden\nSipPasword other\n", 0640);
    {
        SipConfig c;
        EXPECT_FALSE(read_sip_config(cfg, c, error));
        EXPECT_NE(error.find("sip.cfg: line 3: \"SipPasword\" is not a SIP setting"), std::string::npos) << error;
    }
}

// SipAllow entries may be separated by commas or spaces and may span several lines, adding up in
// order; IPv6 is stored without brackets and in lower case, and a missing port is stored as 0.
TEST(SipConfig, SipAllowNamesTheAddressesCallsMayComeFrom) {
    SipConfig c;
    std::string error;
    ASSERT_TRUE(sip_config_parse(c, "SipAllow 10.0.0.9, 10.0.0.10:5062\nSipAllow [2001:db8::1]:5060 2001:DB8::2\n",
                                 true, "kivo.cfg", error))
        << error;
    EXPECT_EQ(c.allow, (std::vector<SipSource>{
                           {"10.0.0.9", 0}, {"10.0.0.10", 5062}, {"2001:db8::1", 5060}, {"2001:db8::2", 0}}));
    const struct {
        const char* address;
        int port;
        bool listed;
    } cases[] = {
        {"10.0.0.9", 5060, true},          // any port of an address without one
        {"10.0.0.9", 40000, true},         //
        {"10.0.0.10", 5062, true},         // its port
        {"10.0.0.10", 5060, false},        // another port of it
        {"::ffff:10.0.0.9", 5060, true},   // as a dual-stack socket shows it
        {"2001:db8:0::1", 5060, true},     // another form of the same address
        {"2001:db8::1", 5061, false},      //
        {"10.0.0.11", 5060, false},        //
        {"not an address", 5060, false},   //
    };
    // Addresses are compared as addresses, not as text; an address that cannot be parsed is simply
    // not listed, rather than an error.
    for (const auto& k : cases)
        EXPECT_EQ(sip_source_listed(c.allow, k.address, k.port), k.listed) << k.address << " " << k.port;
    EXPECT_FALSE(sip_source_listed({}, "10.0.0.9", 5060)) << "nothing listed: only the server";

    std::string many;
    for (std::size_t i = 0; i <= max_sip_allow; ++i) many += "10.0.1." + std::to_string(i) + " ";
    SipConfig too_many;
    EXPECT_FALSE(sip_config_parse(too_many, "SipAllow " + many + "\n", true, "kivo.cfg", error));

    // With no port written the server port is 5060, and the colons inside a bracketed IPv6 address
    // are not taken for a port.
    EXPECT_EQ(sip_server_port("pbx.example.org"), 5060);
    EXPECT_EQ(sip_server_port("pbx.example.org:5070"), 5070);
    EXPECT_EQ(sip_server_port("[::1]:5080"), 5080);
    EXPECT_EQ(sip_server_port("[::1]"), 5060);
}

TEST(LogLimit, AFloodIsAFewLinesAndACountOfTheRest) {
    LogLimit limit(LogLimitPolicy{.lines_per_window = 2, .window_ms = 1000, .max_kinds = 2});
    // 7,515 malformed datagrams in 20 s, then quiet.
    int logged = 0;
    long dropped = 0;
    for (int i = 0; i < 7515; ++i) {
        // now runs in whole milliseconds from 0 to 19997 (i = 7514 gives 150280000 / 7515 =
        // 19997), so the calls fall into twenty one-second windows.
        const std::int64_t now = i * 20000LL / 7515;
        if (limit.take("sip: msg decode err", now)) ++logged;
        // due hands back the counts of the windows closed by now, each count once.
        for (const LogLimit::Dropped& d : limit.due(now)) {
            EXPECT_EQ(d.kind, "sip: msg decode err");
            EXPECT_GE(d.window_ms, 1000);
            dropped += d.count;
        }
    }
    // The last window is still open after the loop, so its count is due only after 20000 ms;
    // due(21000) collects it.
    EXPECT_GT(limit.next_due_ms(), 20000) << "the last window's count is still to come";
    for (const LogLimit::Dropped& d : limit.due(21000)) dropped += d.count;
    // 2 lines in each of 20 windows makes 40; the other 7475 must all come back as dropped counts.
    EXPECT_EQ(logged, 40) << "two lines a second";
    EXPECT_EQ(logged + dropped, 7515) << "every line logged or counted";
    // -1 once no window has a count waiting.
    EXPECT_EQ(limit.next_due_ms(), -1);
    EXPECT_TRUE(limit.take("sip: msg decode err", 21000)) << "a new window";

    // Kinds apart: one kind's flood leaves another's first lines; beyond
    // max_kinds the rest share one count.
    LogLimit kinds(LogLimitPolicy{.lines_per_window = 1, .window_ms = 1000, .max_kinds = 2});
    EXPECT_TRUE(kinds.take("10.0.0.9", 0));
    EXPECT_FALSE(kinds.take("10.0.0.9", 1));
    EXPECT_TRUE(kinds.take("10.0.0.10", 2));
    EXPECT_TRUE(kinds.take("10.0.0.11", 3)) << "no room: one line for all the others";
    EXPECT_FALSE(kinds.take("10.0.0.12", 4));
    // At 1000 only the window opened at 0 has run its 1000 ms.
    std::vector<LogLimit::Dropped> due = kinds.due(1000);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].kind, "10.0.0.9");
    EXPECT_EQ(due[0].count, 1);
    due = kinds.due(1004);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].kind, other_log_kinds);
    EXPECT_EQ(due[0].count, 1);
}

TEST(SipConfig, OtherProgramsPassOverTheLines) {
    FaxConfig c = config_defaults(send_config);
    const int width = c.doc_width;
    std::vector<std::string> notes;
    // Passing over means that no setting changes and no note is added, even for SipServer's two
    // numbers.
    config_parse(c, send_config, "SipServer 12 34\nSipChannels 5\nSipT38 no\nSipAllow 10.0.0.9\n", &notes);
    EXPECT_EQ(c.doc_width, width);
    EXPECT_TRUE(notes.empty());
}

}  // namespace
}  // namespace kivo

// The SIP line's settings: each key read by its whole name, its range and
// form checked, sip.cfg winning over kivo.cfg, the password taken only
// from a file others cannot read, and the other programs' reader passing
// over the lines (SipServer is no page size).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "settings/config.h"
#include "settings/sip_config.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

void write(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

TEST(SipConfig, GoodValues) {
    SipConfig c;
    std::string error;
    ASSERT_TRUE(sip_config_parse(c,
                                 "SipServer pbx.example.org:5070\nsipuser 100\nSipPassword s3cret word\n"
                                 "SipChannels 64\nSipListen [::1]:0\nSipT38 NO\nSipRedundancy 0\nSipPlayout 200\n"
                                 "SipKeepAlive 5\n"
                                 "Size 0 0\n",
                                 true, "kivo.cfg", error))
        << error;
    EXPECT_TRUE(c.enabled());
    EXPECT_EQ(c.server, "pbx.example.org:5070");
    EXPECT_EQ(c.user, "100");
    EXPECT_EQ(c.password, "s3cret word");
    EXPECT_EQ(c.channels, 64);
    EXPECT_EQ(c.listen, "[::1]:0");
    EXPECT_FALSE(c.t38);
    EXPECT_EQ(c.redundancy, 0);
    EXPECT_EQ(c.playout_ms, 200);
    EXPECT_EQ(c.keep_alive_s, 5);
    EXPECT_TRUE(c.warning.empty());

    SipConfig defaults;
    ASSERT_TRUE(sip_config_parse(defaults, "Size 1728 2200\n", true, "kivo.cfg", error));
    EXPECT_FALSE(defaults.enabled());
    EXPECT_EQ(defaults.channels, 2);
    EXPECT_EQ(defaults.listen, "0.0.0.0:5060");
    EXPECT_EQ(defaults.keep_alive_s, 20);
}

TEST(SipConfig, EachBadValueIsOneLine) {
    const char* bad[] = {
        "SipChannels 0",    "SipChannels 65",     "SipChannels 2x",      "SipChannels",      "SipRedundancy 8",
        "SipRedundancy -1", "SipPlayout 19",      "SipPlayout 201",      "SipT38 maybe",     "SipServer",
        "SipServer a b",    "SipServer pbx:0",    "SipServer pbx:65536", "SipServer pbx;lr", "SipServer u@pbx",
        "SipServer ::1",    "SipServer [::1",     "SipListen 1.2.3.4:x", "SipUser 10 0",     "SipUser <sip:x>",
        "SipUser ",         "SipPassword a\x01z", "SipKeepAlive 4",   "SipKeepAlive 3601", "SipKeepAlive 1m",
    };
    for (const char* line : bad) {
        SipConfig c;
        std::string error;
        EXPECT_FALSE(sip_config_parse(c, std::string(line) + "\n", true, "kivo.cfg", error)) << line;
        EXPECT_EQ(error.find('\n'), std::string::npos) << line;
        EXPECT_EQ(error.rfind("kivo.cfg: Sip", 0), 0u) << error;
    }
}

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
        EXPECT_TRUE(c.password.empty());
        EXPECT_NE(c.warning.find("SipPassword not used"), std::string::npos);
        EXPECT_EQ(c.channels, 4);
    }
    write(dir.path() + "sip.cfg", "SipPassword hidden\nSipChannels 8\n", 0640);
    {
        SipConfig c;
        ASSERT_TRUE(read_sip_config(cfg, c, error)) << error;
        EXPECT_EQ(c.password, "hidden");
        EXPECT_EQ(c.channels, 8);
        EXPECT_EQ(c.user, "100");
    }
    write(dir.path() + "sip.cfg", "SipPassword hidden\n", 0644);
    {
        SipConfig c;
        ASSERT_TRUE(read_sip_config(cfg, c, error)) << error;
        EXPECT_TRUE(c.password.empty());
    }
    write(dir.path() + "sip.cfg", "SipChannels 99\n", 0640);
    {
        SipConfig c;
        EXPECT_FALSE(read_sip_config(cfg, c, error));
        EXPECT_NE(error.find("sip.cfg: SipChannels"), std::string::npos) << error;
    }
}

TEST(SipConfig, OtherProgramsPassOverTheLines) {
    FaxConfig c = config_defaults(send_config);
    const int width = c.doc_width;
    std::vector<std::string> notes;
    config_parse(c, send_config, "SipServer 12 34\nSipChannels 5\nSipT38 no\n", &notes);
    EXPECT_EQ(c.doc_width, width);
    EXPECT_TRUE(notes.empty());
}

}  // namespace
}  // namespace kivo

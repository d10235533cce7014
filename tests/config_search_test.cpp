// Where kivo.cfg is found and where kivocfg saves it: the search as tables
// over a fake file system, and the probe against the real one.
#include "settings/config_search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kivo {
namespace {

using Paths = std::vector<std::string>;

// Each case checks the full ordered list of candidates: beside the program first, then the user's
// file under XDG_CONFIG_HOME when that is absolute, else under the home's .config, then the
// prefix's etc when the program sits in a bin directory below a prefix, and /etc/kivo last.
// /usr/bin gives no /usr/etc entry, /bin does not repeat /etc, and /opt/cabin counts as no bin
// directory.
TEST(ConfigSearch, PlacesInTurn) {
    struct Case {
        const char* name;
        std::string program_dir;
        // Given as XDG_CONFIG_HOME, then the home directory. With neither usable the user's entry
        // is dropped, and a trailing slash on either gives no doubled slash.
        ConfigEnv env;
        Paths want;
    };
    const Case cases[] = {
        {"build tree, XDG_CONFIG_HOME set",
         "/home/ann/kivo/build/",
         {"/home/ann/cfg", "/home/ann"},
         {"/home/ann/kivo/build/kivo.cfg", "/home/ann/cfg/kivo/kivo.cfg", "/etc/kivo/kivo.cfg"}},
        {"installed for the system",
         "/usr/bin/",
         {"", "/home/ann"},
         {"/usr/bin/kivo.cfg", "/home/ann/.config/kivo/kivo.cfg", "/etc/kivo/kivo.cfg"}},
        {"installed in /usr/local; a relative XDG_CONFIG_HOME is ignored",
         "/usr/local/bin/",
         {"cfg", "/home/ann/"},
         {"/usr/local/bin/kivo.cfg", "/home/ann/.config/kivo/kivo.cfg", "/usr/local/etc/kivo/kivo.cfg",
          "/etc/kivo/kivo.cfg"}},
        {"installed in /bin, no repeats",
         "/bin/",
         {"/x/", ""},
         {"/bin/kivo.cfg", "/x/kivo/kivo.cfg", "/etc/kivo/kivo.cfg"}},
        {"a directory merely ending in bin", "/opt/cabin/", {"", ""}, {"/opt/cabin/kivo.cfg", "/etc/kivo/kivo.cfg"}},
        {"no program directory, no home", "", {"", ""}, {"kivo.cfg", "/etc/kivo/kivo.cfg"}},
    };
    // The whole vector is compared, so the order counts and so does any extra entry.
    for (const Case& c : cases) EXPECT_EQ(config_candidates(c.program_dir, c.env), c.want) << c.name;
}

// A file system of a few paths: readable ones, unreadable ones, the rest absent.
struct FakeFiles {
    std::set<std::string> readable;
    std::set<std::string> unreadable;
    // This is the probe config_locate calls for each path it tries. A path in both sets counts as
    // readable because that test comes first, and a default ConfigProbe is what the cases expect
    // for an absent file.
    ConfigProbe operator()(const std::string& path) const {
        if (readable.count(path) != 0) return {ConfigFileState::readable, ""};
        // The reason is the text config_not_found_message prints after cannot be read.
        if (unreadable.count(path) != 0) return {ConfigFileState::unreadable, "Permission denied"};
        return {};
    }
};

// These four paths follow the order PlacesInTurn gives for a program in a prefix's bin directory.
// all is the whole list that config_locate walks.
const std::string beside = "/opt/kivo/bin/kivo.cfg";
const std::string user = "/home/ann/.config/kivo/kivo.cfg";
const std::string prefix_etc = "/opt/kivo/etc/kivo/kivo.cfg";
const std::string sys = "/etc/kivo/kivo.cfg";
const Paths all = {beside, user, prefix_etc, sys};

// The search stops at the first path that is not absent, and looked_at holds every path probed up
// to and including it. An unreadable file stops it too, leaving found empty and the reason set,
// even when a later file is readable.
TEST(ConfigSearch, FirstFilePresentIsTaken) {
    struct Case {
        const char* name;
        FakeFiles files;
        std::string found;
        Paths looked_at;
        std::string why;
    };
    const Case cases[] = {
        {"beside the program wins over every other", {{beside, user, sys}, {}}, beside, {beside}, ""},
        {"the user's file", {{user, sys}, {}}, user, {beside, user}, ""},
        {"the system file of the prefix", {{prefix_etc, sys}, {}}, prefix_etc, {beside, user, prefix_etc}, ""},
        {"the system file", {{sys}, {}}, sys, all, ""},
        {"none", {{}, {}}, "", all, ""},
        {"an unreadable user's file ends the search", {{sys}, {user}}, "", {beside, user}, "Permission denied"},
    };
    for (const Case& c : cases) {
        const ConfigSearch s = config_locate(all, c.files);
        EXPECT_EQ(s.found, c.found) << c.name;
        EXPECT_EQ(s.looked_at, c.looked_at) << c.name;
        EXPECT_EQ(s.unreadable_why, c.why) << c.name;
    }
}

// The message starts with a bell character, names the first candidate as the file and lists
// looked_at. In the second call the unreadable user's file ends the list, with its reason.
TEST(ConfigSearch, NotFoundListsThePlaces) {
    EXPECT_EQ(config_not_found_message(config_locate(all, FakeFiles{})),
              "\aThe /opt/kivo/bin/kivo.cfg configuration file not found!\n"
              "Looked for it in:\n"
              "  /opt/kivo/bin/kivo.cfg\n"
              "  /home/ann/.config/kivo/kivo.cfg\n"
              "  /opt/kivo/etc/kivo/kivo.cfg\n"
              "  /etc/kivo/kivo.cfg\n");
    EXPECT_EQ(config_not_found_message(config_locate(all, FakeFiles{{}, {user}})),
              "\aThe /opt/kivo/bin/kivo.cfg configuration file not found!\n"
              "Looked for it in:\n"
              "  /opt/kivo/bin/kivo.cfg\n"
              "  /home/ann/.config/kivo/kivo.cfg (cannot be read: Permission denied)\n");
}

// The cases trace the choice: the file read, when writable; failing that, the user's file, ahead
// of the file beside the program; the user's file whenever it was the one read; with nothing read,
// the file beside the program if writable, else the user's file. With no user's file and nothing
// writable the target is empty.
TEST(ConfigSearch, SaveTarget) {
    struct Case {
        const char* name;
        FakeFiles files;
        std::set<std::string> writable;
        std::string user_file;
        std::string want;
    };
    const Case cases[] = {
        {"the file read, when writable", {{sys}, {}}, {sys, user}, user, sys},
        {"the user's file, when the file read is not writable", {{sys}, {}}, {beside, user}, user, user},
        {"the user's file read, even when not writable: its failure is shown", {{user}, {}}, {}, user, user},
        {"nothing read: beside the program, as before", {{}, {}}, {beside, user}, user, beside},
        {"nothing read, program directory not writable", {{}, {}}, {user}, user, user},
        {"no home and nothing writable", {{sys}, {}}, {}, "", ""},
    };
    for (const Case& c : cases) {
        const ConfigSearch s = config_locate(all, c.files);
        // Only paths in the case's set count as writable; this predicate stands in for a check on
        // the disk.
        const auto writable = [&](const std::string& p) { return c.writable.count(p) != 0; };
        EXPECT_EQ(config_save_target(s, c.user_file, writable), c.want) << c.name;
    }
}

// A path through a regular file counts as absent. A directory at the file's name exists but is
// unreadable.
TEST(ConfigSearch, ProbeOfRealFiles) {
    test::TempDir dir;
    const std::string file = dir.path() + "kivo.cfg";
    std::ofstream(file) << "CommPort 3\n";
    const std::string sub = dir.path() + "sub/";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    struct Case {
        std::string path;
        ConfigFileState state;
    };
    const Case cases[] = {
        {file, ConfigFileState::readable},
        {dir.path() + "missing.cfg", ConfigFileState::absent},
        {file + "/kivo.cfg", ConfigFileState::absent},  // a file where a directory is expected
        {sub, ConfigFileState::unreadable},             // a directory by the file's name
    };
    for (const Case& c : cases) EXPECT_EQ(config_probe(c.path).state, c.state) << c.path;
    // Permission bits do not stop root, so the chmod 0 case runs only for other users.
    if (geteuid() != 0) {  // root reads everything
        ASSERT_EQ(chmod(file.c_str(), 0), 0);
        const ConfigProbe p = config_probe(file);
        EXPECT_EQ(p.state, ConfigFileState::unreadable);
        EXPECT_EQ(p.why, "Permission denied");
    }
}

// config_make_parent makes each missing directory on the way with mode 0700. It succeeds again
// when all of them exist and fails when a component is a regular file.
TEST(ConfigSearch, UserDirectoryMadeForSaving) {
    test::TempDir dir;
    const std::string path = dir.path() + "home/.config/kivo/kivo.cfg";
    ASSERT_TRUE(config_make_parent(path));
    for (const char* made : {"home", "home/.config", "home/.config/kivo"}) {
        struct stat st {};
        ASSERT_EQ(stat((dir.path() + made).c_str(), &st), 0) << made;
        // Masking with 0777 drops the file-type bits, leaving only the permissions to compare.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
    }
    EXPECT_TRUE(config_make_parent(path)) << "all there already";
    std::ofstream(dir.path() + "plain") << "x";
    EXPECT_FALSE(config_make_parent(dir.path() + "plain/kivo/kivo.cfg"));
}

}  // namespace
}  // namespace kivo

// Where kivo.cfg is looked for, and where kivocfg saves it. The search is
// a pure function of the program's directory and the environment, so that
// every case is tested without touching the real home or /etc.
//
// In turn: beside the running program (a build tree, or a copy of the
// suite kept in one folder); the user's own file under the XDG
// configuration directory; the system file of an installed suite. The
// first file present is the one used, even when it cannot be read: a file
// the user cannot read is reported, not silently passed over for another.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// The environment variables the search depends on (empty when unset).
struct ConfigEnv {
    std::string xdg_config_home;
    std::string home;
};

// The values of XDG_CONFIG_HOME and HOME of the running process.
ConfigEnv config_env();

// $XDG_CONFIG_HOME/kivo/kivo.cfg, or $HOME/.config/kivo/kivo.cfg when
// XDG_CONFIG_HOME is unset or relative (relative ones are ignored, as
// the XDG base directory rules ask); empty when neither gives a place.
std::string config_user_file(const ConfigEnv& env);

// The places looked at, in order, without repeats. `program_dir` ends in
// '/' (or is empty: the current directory). For a program installed in
// PREFIX/bin/, the system file is PREFIX/etc/kivo/kivo.cfg, except for the
// prefixes /usr and / whose settings live in /etc; /etc/kivo/kivo.cfg is
// always the last place.
std::vector<std::string> config_candidates(std::string_view program_dir, const ConfigEnv& env);

enum class ConfigFileState : std::uint8_t { absent, readable, unreadable };

struct ConfigProbe {
    ConfigFileState state = ConfigFileState::absent;
    std::string why;  // for unreadable: the reason, e.g. "Permission denied"
};

// What a path holds, as the real file system says.
ConfigProbe config_probe(const std::string& path);

struct ConfigSearch {
    std::string found;                   // the file to read; empty when none
    std::vector<std::string> looked_at;  // every place tried, in order
    std::string unreadable_why;          // set when the search ended on an unreadable file
};

// Walks `candidates` with `probe` up to the first file present.
ConfigSearch config_locate(const std::vector<std::string>& candidates,
                           const std::function<ConfigProbe(const std::string&)>& probe);

// The lines printed when no file could be read: the long-standing first
// line naming the first place, then every place looked at, the unreadable
// one with its reason. Each line ends in '\n'.
std::string config_not_found_message(const ConfigSearch& search);

// Where kivocfg saves: the file it read when `writable` says so, else the
// user's own file. With no file read, the first place (beside the program,
// as before) when writable, else the user's file. Empty when there is no
// writable place and no user file.
std::string config_save_target(const ConfigSearch& search, const std::string& user_file,
                               const std::function<bool(const std::string&)>& writable);

// Creates the missing directories that hold `path` (the user's
// ~/.config/kivo), each with mode 0700; false when that fails.
bool config_make_parent(const std::string& path);

}  // namespace kivo

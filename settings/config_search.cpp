/*
 * Builds the ordered list of places where kivo.cfg may live, checks them against the file system,
 * and turns the outcome into either a not-found message or a place to save. config_candidates
 * feeds config_locate, which calls a probe (config_probe in real use) on each path and stops at
 * the first one that exists, whether readable or not. config_not_found_message and
 * config_save_target both read the ConfigSearch that results. config_env reads the environment
 * once into a ConfigEnv, which the other functions take as an argument. config_make_parent
 * prepares the directories before a save to the user's file.
 */
#include "settings/config_search.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace kivo {

namespace {

constexpr std::string_view file_name = "kivo.cfg";
constexpr std::string_view system_file = "/etc/kivo/kivo.cfg";

std::string getenv_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

bool absolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string with_slash(std::string dir) {
    // Callers pass only paths that absolute accepted, so dir is never empty here and back() is
    // defined.
    if (dir.back() != '/') dir.push_back('/');
    return dir;
}

// The system file that belongs to a program in PREFIX/bin/, or empty when
// the program does not sit in a bin directory.
std::string prefix_system_file(std::string_view program_dir) {
    constexpr std::string_view bin = "/bin/";
    if (program_dir.size() < bin.size() || program_dir.substr(program_dir.size() - bin.size()) != bin)
        return std::string();
    // Keeps the trailing '/' of the prefix: "/opt/kivo/bin/" (14 chars) gives "/opt/kivo/" and so
    // "/opt/kivo/etc/kivo/kivo.cfg"; "/usr/bin/" gives "/usr/".
    const std::string prefix(program_dir.substr(0, program_dir.size() - bin.size() + 1));
    if (prefix == "/" || prefix == "/usr/") return std::string(system_file);
    return prefix + "etc/kivo/" + std::string(file_name);
}

// Drops empty paths (no user file, no bin directory) and repeats, e.g. the prefix file of
// /usr/bin, which equals the system file.
void add_once(std::vector<std::string>& list, const std::string& path) {
    if (!path.empty() && std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
}

}  // namespace

ConfigEnv config_env() { return ConfigEnv{getenv_or_empty("XDG_CONFIG_HOME"), getenv_or_empty("HOME")}; }

std::string config_user_file(const ConfigEnv& env) {
    const std::string tail = "kivo/" + std::string(file_name);
    if (absolute(env.xdg_config_home)) return with_slash(env.xdg_config_home) + tail;
    if (absolute(env.home)) return with_slash(env.home) + ".config/" + tail;
    return std::string();
}

std::vector<std::string> config_candidates(std::string_view program_dir, const ConfigEnv& env) {
    std::vector<std::string> list;
    // Pushed without add_once so it is always first; with an empty program_dir it is the bare
    // name, relative to the current directory.
    list.push_back(std::string(program_dir) + std::string(file_name));
    add_once(list, config_user_file(env));
    add_once(list, prefix_system_file(program_dir));
    add_once(list, std::string(system_file));
    return list;
}

ConfigProbe config_probe(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        const int err = errno;
        // Nothing is there (ENOTDIR: some part of the path is a file), so the search goes on; any
        // other error, such as EACCES, ends it as unreadable.
        if (err == ENOENT || err == ENOTDIR) return ConfigProbe{};
        return ConfigProbe{ConfigFileState::unreadable, std::strerror(err)};
    }
    // Opening succeeds on a directory; the first read tells.
    char byte = 0;
    const std::size_t n = std::fread(&byte, 1, 1, f);
    // Taken before fclose, which could change errno.
    const int err = errno;
    // A zero-byte read with no error flag is an empty file, which still counts as readable.
    const bool failed = n == 0 && std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return ConfigProbe{ConfigFileState::unreadable, std::strerror(err)};
    return ConfigProbe{ConfigFileState::readable, std::string()};
}

ConfigSearch config_locate(const std::vector<std::string>& candidates,
                           const std::function<ConfigProbe(const std::string&)>& probe) {
    ConfigSearch search;
    for (const std::string& path : candidates) {
        search.looked_at.push_back(path);
        const ConfigProbe p = probe(path);
        if (p.state == ConfigFileState::readable) {
            search.found = path;
            break;
        }
        // Absent paths let the loop continue; an unreadable one stops it, so a later file is never
        // used instead.
        if (p.state == ConfigFileState::unreadable) {
            search.unreadable_why = p.why;
            break;
        }
    }
    return search;
}

std::string config_not_found_message(const ConfigSearch& search) {
    const std::string first = search.looked_at.empty() ? std::string(file_name) : search.looked_at.front();
    std::string text = "\aThe " + first + " configuration file not found!\n";
    text += "Looked for it in:\n";
    for (std::size_t i = 0; i < search.looked_at.size(); ++i) {
        text += "  " + search.looked_at[i];
        const bool last = i + 1 == search.looked_at.size();
        // config_locate stops at the unreadable file, so it is always the last place looked at.
        if (last && !search.unreadable_why.empty()) text += " (cannot be read: " + search.unreadable_why + ")";
        text += '\n';
    }
    return text;
}

std::string config_save_target(const ConfigSearch& search, const std::string& user_file,
                               const std::function<bool(const std::string&)>& writable) {
    // The file read, else the first candidate (beside the program).
    const std::string own = !search.found.empty()       ? search.found
                            : !search.looked_at.empty() ? search.looked_at.front()
                                                        : std::string();
    // The user file is returned without asking writable; if own is not writable the user file is
    // the answer, which may be empty.
    if (!own.empty() && (own == user_file || writable(own))) return own;
    return user_file;
}

bool config_make_parent(const std::string& path) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(path).parent_path();
    // A bare file name has no parent, so there is nothing to make.
    if (dir.empty()) return true;
    // Each missing level is made private to its user (mode 0700), as the
    // XDG base directory rules ask of a configuration directory.
    fs::path level;
    // An absolute path yields "/" and then each name, so level grows one directory at a time;
    // levels that already exist keep their mode.
    for (const fs::path& part : dir) {
        level /= part;
        std::error_code ec;
        if (fs::is_directory(level, ec)) continue;
        // Fails on a level that exists but is not a directory; levels made before it stay.
        if (!fs::create_directory(level, ec) || ec) return false;
        // replace sets exactly owner read, write and search, whatever the umask left.
        fs::permissions(level, fs::perms::owner_all, fs::perm_options::replace, ec);
        if (ec) return false;
    }
    return true;
}

}  // namespace kivo

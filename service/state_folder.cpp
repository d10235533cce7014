/*
 * Reads the environment once into a StateEnv and picks a state folder from it by a fixed order, so
 * each picker can be checked with hand-made values. kivod falls back to the user's own folder. A
 * client falls back to the system folder unless its user's kivod has a socket there.
 */
#include "service/state_folder.h"

#include <cstdlib>
#include <unistd.h>

namespace kivo {

namespace {

std::string env_value(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// A lone "/" is kept: "/" stays "/", while "/srv/kivo//" becomes "/srv/kivo".
std::string without_trailing_slash(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

StateEnv state_env() {
    StateEnv env;
    env.kivo_state = env_value("KIVO_STATE");
    // systemd may list several folders separated by ':'; the first is ours.
    const std::string dirs = env_value("STATE_DIRECTORY");
    // With no ':' find gives npos and substr keeps the whole value, and an empty value stays
    // empty.
    env.state_directory = dirs.substr(0, dirs.find(':'));
    env.xdg_state_home = env_value("XDG_STATE_HOME");
    env.home = env_value("HOME");
    env.root = geteuid() == 0;
    return env;
}

std::string user_state_folder(const StateEnv& env) {
    if (!env.xdg_state_home.empty() && env.xdg_state_home[0] == '/')
        return without_trailing_slash(env.xdg_state_home) + "/kivo";
    if (!env.home.empty()) return without_trailing_slash(env.home) + "/.local/state/kivo";
    return "";
}

std::string daemon_state_folder(const StateEnv& env) {
    if (!env.kivo_state.empty()) return without_trailing_slash(env.kivo_state);
    if (!env.state_directory.empty()) return without_trailing_slash(env.state_directory);
    if (env.root) return system_state_folder;
    return user_state_folder(env);
}

std::string client_state_folder(const StateEnv& env, bool own_socket_exists) {
    if (!env.kivo_state.empty()) return without_trailing_slash(env.kivo_state);
    const std::string own = user_state_folder(env);
    if (!env.root && !own.empty() && own_socket_exists) return own;
    return system_state_folder;
}

}  // namespace kivo

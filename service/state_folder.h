// Where the fax service keeps its queue, documents, received faxes and
// control socket. A pure function of the environment, tested as a table.
#pragma once

#include <string>

namespace kivo {

struct StateEnv {
    std::string kivo_state;       // KIVO_STATE: a folder named on purpose
    std::string state_directory;  // STATE_DIRECTORY: systemd's StateDirectory=
    std::string xdg_state_home;   // XDG_STATE_HOME (ignored when relative)
    std::string home;             // HOME
    bool root = false;            // running as root
};

StateEnv state_env();

// kivod's folder: KIVO_STATE, else systemd's state directory, else
// /var/lib/kivo for root, else $XDG_STATE_HOME/kivo, else
// $HOME/.local/state/kivo. Empty when none can be told.
std::string daemon_state_folder(const StateEnv& env);

// The folder whose socket kivoq uses: KIVO_STATE, else the user's own
// folder when a kivod of theirs has a socket there (`own_socket_exists`),
// else the system's /var/lib/kivo.
std::string client_state_folder(const StateEnv& env, bool own_socket_exists);

// The user's own folder ($XDG_STATE_HOME/kivo or ~/.local/state/kivo).
std::string user_state_folder(const StateEnv& env);

inline constexpr const char* system_state_folder = "/var/lib/kivo";

}  // namespace kivo

// The web page's process: started by kivod before it has any thread,
// joined to kivod's loop by the link (web/service_link.h).
#pragma once

#include <sys/types.h>

#include <string>

namespace kivo {

struct WebSettings;

// kivod's side of the start: forks the web process, which binds the
// address in `settings` and serves until kivod ends it (SIGTERM) or goes.
// Waits for the process to say where it listens. Returns its pid and
// kivod's end of the link (non-blocking) with the port bound, or -1 with
// the reason.
pid_t start_web_process(const WebSettings& settings, int& link_fd, int& port, std::string& error);

}  // namespace kivo

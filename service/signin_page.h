// The page `kivoq web` hands to the browser: a small HTML file, readable by
// the user alone, whose form posts the sign-in token to the web page as
// soon as it is opened. The browser is started with the file's path, so
// the token is never on a command line (which every local user can read
// in /proc) nor in an address the browser keeps in its history.
#pragma once

#include <string>

namespace kivo {

// The page: a form that posts `token` as field "t" to `action` (the web
// page's /signin address) when loaded, with a button for a browser that
// runs no script.
std::string signin_page_html(const std::string& action, const std::string& token);

// The folder the pages are written in: $XDG_RUNTIME_DIR/kivo when the
// runtime folder is the user's own, else $TMPDIR (or /tmp)/kivo-UID;
// made 0700 when missing, refused when it is a link, another user's or
// open to others. Empty with a one-line reason in `error`.
std::string signin_page_folder(std::string& error);

// Writes `html` as a new file (0600) in `folder`, after removing the
// user's pages there older than `max_age_seconds` (their tokens have
// expired). The file's path, or empty with a one-line reason.
std::string write_signin_page(const std::string& folder, const std::string& html, long max_age_seconds,
                              std::string& error);

// Starts `opener` (xdg-open) with `path` as its one argument. False with
// a reason when it cannot be started or ends at once with a failure.
bool open_signin_page(const std::string& opener, const std::string& path, std::string& error);

}  // namespace kivo

// The working directory and the program's own location, as the operating
// system reports them.
#pragma once

#include <string>

namespace kivo {

// The full path of the running executable (from /proc/self/exe, so that it
// is right however the program was started); falls back to `argv0` when the
// link cannot be read.
std::string program_path(const char* argv0);

// The current working directory; false when it cannot be read (for example
// when it was removed while the program ran).
bool get_working_directory(std::string& out);

// Whether something exists at `path` (a device, a file, a link to one).
bool path_exists(const std::string& path);

// Whether a file may be written at `path` the way OutputFile writes it:
// its directory exists and takes new files, and a file already there is
// writable for this user.
bool path_writable(const std::string& path);

// Changes the working directory; false when that fails.
bool change_directory(const std::string& dir);

}  // namespace kivo

// Appending a record to a file that several programs (and several copies of
// one program) write at once, such as the call log.
#pragma once

#include <string>

namespace kivo {

// Appends `data` to `path` (created with mode 0644 when missing) in one
// write on a file opened for appending, so that records of programs
// writing at the same time never interleave. False with a one-line reason
// in `error` when the file cannot be opened or the write falls short.
bool append_whole(const std::string& path, const std::string& data, std::string& error);

}  // namespace kivo

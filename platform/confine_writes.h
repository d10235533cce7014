// A process that reads outside bytes (the web page, the preparation of a
// user's documents, the SIP line) confined so that it can change files
// only beneath the folders it was given (or write the single files, such
// as /dev/null, it was given): Linux's Landlock, with every right to
// write, make, remove, rename or truncate handled, and reads left open.
#pragma once

#include <string>
#include <vector>

namespace kivo {

enum class Confinement {
    confined,       // writes outside `folders` are refused from now on
    not_available,  // the kernel has no Landlock (too old, or not enabled)
    failed,         // a folder could not be opened, or the kernel refused
};

// Confines the calling thread and every thread and process it starts
// afterwards, for good (threads started before stay free: call it before
// starting any). Also sets no_new_privs, which Landlock needs. `error`
// says why for not_available and failed.
Confinement confine_writes(const std::vector<std::string>& folders, std::string& error);

}  // namespace kivo

/*
 * Turns one call's record into the argument list and environment of the per-fax program, then runs
 * it and waits. The arguments are the program, folder, page count, status, peer, then every file
 * the call left; the environment repeats these as named variables, adds the call's start as text
 * from iso8601_local, and one KIVO_PDF entry per file name ending in ".pdf". A negative status
 * means the program was not started.
 */
#include "receive/fax_command.h"

#include <cstdio>

#include "platform/process.h"
#include "platform/wall_clock.h"

namespace kivo {
namespace {

// Needs at least one character before the extension: a name that is only ".pdf" does not count.
bool is_pdf(const std::string& name) { return name.size() > 4 && name.compare(name.size() - 4, 4, ".pdf") == 0; }

}  // namespace

std::vector<std::string> fax_command_arguments(const std::string& program, const std::string& folder,
                                               const CallRecord& call) {
    std::vector<std::string> argv{program, folder, std::to_string(call.pages), std::to_string(call.status), call.peer};
    argv.insert(argv.end(), call.files.begin(), call.files.end());
    return argv;
}

std::vector<std::string> fax_command_environment(const std::string& folder, const CallRecord& call,
                                                 const std::string& start_text) {
    std::vector<std::string> env{"KIVO_FOLDER=" + folder, "KIVO_PAGES=" + std::to_string(call.pages),
                                 "KIVO_STATUS=" + std::to_string(call.status), "KIVO_REMOTE_ID=" + call.peer,
                                 "KIVO_START=" + start_text};
    // Each PDF among the files gets its own entry, so two PDFs give two KIVO_PDF variables.
    for (const std::string& name : call.files)
        if (is_pdf(name)) env.push_back("KIVO_PDF=" + name);
    return env;
}

int run_fax_command(const std::string& program, const std::string& folder, const CallRecord& call) {
    std::string error;
    // Empties stdout first, so lines already printed here are out before the started program runs.
    std::fflush(stdout);
    const int status = run_program(fax_command_arguments(program, folder, call),
                                   fax_command_environment(folder, call, iso8601_local(call.start)), error);
    if (status < 0)
        std::printf("Can not run %s: %s\n", program.c_str(), error.c_str());
    else if (status != 0)
        std::printf("%s ended with status %d\n", program.c_str(), status);
    std::fflush(stdout);
    return status;
}

}  // namespace kivo

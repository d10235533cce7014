#include "service/notify_command.h"

#include <unistd.h>

#include <string>

#include "platform/child_process.h"
#include "service/log_line.h"

namespace kivo {

void run_notify_command(const Job& job) {
    if (job.notify.empty()) return;
    if (geteuid() != 0 && geteuid() != job.owner) {
        say("kivod: job %lld: its command is not run: kivod runs neither as root nor as its owner",
            static_cast<long long>(job.id));
        return;
    }
    // The owner's command, run with the owner's rights only: kivod never
    // runs a client's program as itself. It is a program of its own, not
    // ended with kivod; reaped with the other children.
    const std::string id = std::to_string(job.id), pages = std::to_string(job.pages_confirmed),
                      total = std::to_string(job.pages);
    ChildSetup setup;
    setup.user = job.owner;
    setup.ends_with_parent = false;
    // "--" first: a number or a reason beginning with '-' (the reason may
    // quote the far end) is never read as an option.
    start_child_process(setup, [&] {
        execl(job.notify.c_str(), job.notify.c_str(), "--", id.c_str(), job_state_name(job.state),
              job.number.c_str(), pages.c_str(), total.c_str(), job.reason.c_str(), static_cast<char*>(nullptr));
        return 127;
    });
}

}  // namespace kivo

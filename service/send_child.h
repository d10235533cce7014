// A sending call in a child of kivod: the prepared page files of a job,
// from its first unconfirmed page, through the send code as kivosend runs
// it, with each step reported to kivod:
//   connected        the call reached a fax machine
//   page N           the far end confirmed page N of the job
//   end S            the call ended at stage S (kivosend's exit status)
#pragma once

#include <csignal>
#include <string>

#include "queue/job.h"
#include "send/send_stage.h"
#include "settings/config.h"

namespace kivo {

struct SendCall;

struct SendChildJob {
    std::string folder;  // the job's folder (pages p001.fax, ...)
    std::string number;
    int first_page = 1;
    int pages = 0;
    std::string device;       // the port
    std::string call_output;  // where the call's messages go
    std::string log_path;     // the call log
    FaxConfig config;
    bool fine = false;
    bool one_dimensional_only = false;
};

// The signal that ends a call because its job was cancelled (SIGTERM ends
// it for kivod's stop or a call that reports nothing): the call log then
// says "cancelled".
inline constexpr int cancel_signal = SIGINT;

// The body of the child: returns its exit status.
int run_send_child(const SendChildJob& job, int report_fd);

// The name of page n in a job's folder: "p001.fax".
std::string job_page_name(int n);

// The stage a call reports to kivod: the call's own, except that a call
// that heard the far end's fax frames never counts as "no fax machine".
SendStage queue_stage(SendStage stage, const SendCall& call);

// What a call that ended at `stage` tells the retry policy.
CallOutcome outcome_of_stage(SendStage stage);
// The same from the child's "end S" (kivosend's exit status: 128 + the
// signal after a stop request; -1 when the child ended without saying).
CallOutcome outcome_of_stage(int status);

}  // namespace kivo

/*
 * Runs one sending call inside a child process. The call's messages go to a file of the job, and
 * the job's device is named for port 1 through KIVO_COM1. The job's prepared page files, from its
 * first unconfirmed page on, become the document's input. The modem phase then runs once, with no
 * redials. Callbacks on the call turn the connection, each phase, each confirmed page and the
 * octets moved into reports on report_fd. The call is then logged, and an end report carries its
 * stage. The outcome_of_stage overloads map a stage, or an end status, onto what the retry policy
 * sees.
 */
#include "service/send_child.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "service/child_report.h"
#include "service/report_remote_id.h"
#include "document/input_files.h"
#include "document/layout.h"
#include "document/page_store.h"
#include "modem/serial.h"
#include "platform/stop_signal.h"
#include "platform/wall_clock.h"
#include "send/call_report.h"
#include "send/flow.h"
#include "service/child.h"
#include "settings/call_log.h"

namespace kivo {

namespace {

// The port given to the call: port number 1 names the device through
// KIVO_COM1, as for kivosend.
constexpr int call_port = 1;

// The call's messages (kivosend's lines) into a file of the job.
void redirect_output(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link at the path, and O_APPEND adds to messages already in the
    // file. The copies made by dup2 below do not carry O_CLOEXEC, so they stay open.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Never into kivod's own output, which has one line per event.
    if (fd < 0) fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // With neither file open, the child keeps the output it inherited.
    if (fd < 0) return;
    // Both stdout and stderr go to the one file; the first descriptor is closed after, as the two
    // copies hold the file open.
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
}

}  // namespace

// Example: not_negotiated with fax_heard set becomes no_page_confirmed, whose outcome is failed
// rather than no_fax; every other stage passes through unchanged.
SendStage queue_stage(SendStage stage, const SendCall& call) {
    // A far end whose frames came is a fax machine: a negotiation that
    // failed after them is a protocol failure, retried, never "no fax".
    if (stage == SendStage::not_negotiated && call.fax_heard) return SendStage::no_page_confirmed;
    return stage;
}

// Example: n = 7 gives "p007.fax"; %03d only pads, so 1000 gives "p1000.fax".
std::string job_page_name(int n) {
    char name[32];
    std::snprintf(name, sizeof name, "p%03d.fax", n);
    return name;
}

CallOutcome outcome_of_stage(SendStage stage) {
    switch (stage) {
    case SendStage::complete: return CallOutcome::delivered;
    case SendStage::some_pages_sent:
    case SendStage::no_page_confirmed: return CallOutcome::failed;
    case SendStage::not_negotiated: return CallOutcome::no_fax;
    case SendStage::not_connected: return CallOutcome::failed;
    case SendStage::modem_unusable:
    case SendStage::modem_not_initialised: return CallOutcome::port_trouble;
    case SendStage::no_dial_tone: return CallOutcome::no_dial_tone;
    case SendStage::busy: return CallOutcome::busy;
    case SendStage::no_answer: return CallOutcome::no_answer;
    }
    return CallOutcome::failed;
}

// A status that stage_of_status does not know counts as interrupted above 128 (128 + a signal).
// Any other, such as -1 for a child that said nothing, counts as failed.
CallOutcome outcome_of_stage(int status) {
    SendStage stage{};
    if (stage_of_status(status, stage)) return outcome_of_stage(stage);
    return status > 128 ? CallOutcome::interrupted : CallOutcome::failed;
}

int run_send_child(const SendChildJob& job, int report_fd) {
    redirect_output(job.call_output);
    // The overwrite flag 1 replaces any inherited value, and comm_port is set to call_port below,
    // so port 1 names job.device.
    setenv(("KIVO_COM" + std::to_string(call_port)).c_str(), job.device.c_str(), 1);
    stop_signal_install();
    auto run = std::make_unique<SendRun>();
    Document& doc = run->document;
    doc.config = job.config;
    doc.config.comm_port = call_port;
    doc.config.no_delay = 1;
    doc.config.font_size = static_cast<std::int16_t>(job.fine ? 24 : 16);
    run->command_line.one_dimensional_only = job.one_dimensional_only;
    run->fax_number = job.number;
    // A store that can not start, or pages that can not be prepared, end the call as
    // modem_not_initialised before any dial; the exit status stays 0, because the end report
    // carries the result.
    if (!page_store_init(doc.store)) {
        send_child_report(report_fd, ChildReport{.kind = ChildReport::Kind::end,
                                                 .stage = status_of(SendStage::modem_not_initialised)});
        return 0;
    }
    // The prepared pages from the first one the far end has not confirmed,
    // sent as prepared page files.
    doc.input.file_type = FileType::fax;
    // Example: first_page 3 with pages 5 gives p003.fax, p004.fax and p005.fax, and page_total
    // below is 5 - 3 + 1 = 3.
    for (int n = job.first_page; n <= job.pages; ++n)
        doc.input.input_specs.push_back(job.folder + "/" + job_page_name(n));
    doc.input.input_spec = doc.input.input_specs.front();
    doc.layout = compute_page_layout(doc.config);
    if (!prepare_pages(doc)) {
        send_child_report(report_fd, ChildReport{.kind = ChildReport::Kind::end,
                                                 .stage = status_of(SendStage::modem_not_initialised)});
        return 0;
    }
    doc.render.page_total = job.pages - job.first_page + 1;
    SendCall call = make_send_call(*run);
    // Each redial is the queue's: one dial per call.
    call.dial_repeat_times = 0;
    call.on_connected = [&] { send_child_report(report_fd, ChildReport{.kind = ChildReport::Kind::connected}); };
    // The call numbers its pages from 1 within what it sends, and adding first_page - 1 gives the
    // job's number: page_no 1 with first_page 3 reports page 3.
    call.on_page_confirmed = [&](int page_no) {
        send_child_report(report_fd,
                          ChildReport{.kind = ChildReport::Kind::page, .page = job.first_page + page_no - 1});
    };
    // Each phase report carries the call's rate and error correction as they are when the phase
    // starts. Only training adds the far end's id and the coding, and only a page adds its number
    // in the job and the job's total.
    call.on_phase = [&](SendPhase phase) {
        ChildReport r;
        r.rate = call.bit_rate;
        r.ecm = call.error_correction;
        switch (phase) {
        case SendPhase::dialling: r.kind = ChildReport::Kind::dialling; break;
        case SendPhase::training:
            r.kind = ChildReport::Kind::training;
            r.remote = report_remote_id(call.remote_id);
            r.coding = call.wire.coding == Coding::t6 ? "T.6" : call.wire.coding == Coding::mr ? "MR" : "MH";
            break;
        case SendPhase::page:
            r.kind = ChildReport::Kind::sending;
            r.page = job.first_page + call.page_no - 1;
            r.pages = job.pages;
            break;
        }
        send_child_report(report_fd, r);
    };
    ProgressReports progress(report_fd);
    // Octets moved on the port feed the progress reports, stamped with the steady clock. The hook
    // is cleared once the call returns, before the log and end_program run.
    run->modem.port.on_octets = [&](std::uint64_t octets) { progress.moved(octets, steady_ms()); };
    // The call record takes wall-clock seconds, unlike the steady milliseconds of the progress
    // reports.
    const std::int64_t start = wall_clock_seconds();
    const SendStage stage = run_modem_phase(call);
    run->modem.port.on_octets = nullptr;
    CallRecord record = sent_call_record(call, start, wall_clock_seconds(), job.device);
    // Only the cancel signal marks the record cancelled, and only for a call that did not
    // complete; a stop by SIGTERM keeps the call's own meaning.
    if (stop_signal_pending() == cancel_signal && stage != SendStage::complete) {
        record.cancelled = true;
        record.meaning = "cancelled";
    }
    log_sent_call(record, job.log_path);
    // Flushed before end_program, so the call's buffered messages reach the job's file.
    std::fflush(stdout);
    end_program(*run);
    // stop_signal_status turns the queue stage's status into 128 + the signal when a stop was
    // asked, as the header describes.
    send_child_report(report_fd, ChildReport{.kind = ChildReport::Kind::end,
                                             .stage = stop_signal_status(status_of(queue_stage(stage, call)))});
    return 0;
}

}  // namespace kivo

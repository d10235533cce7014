#include "service/receive_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <stdlib.h>

#include <csignal>
#include <memory>
#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

#include "service/child_report.h"
#include "service/report_remote_id.h"
#include "platform/stop_signal.h"
#include "receive/command_line.h"
#include "receive/page_names.h"
#include "receive/receive_blocks.h"
#include "receive/unattended.h"
#include "service/child.h"
#include "service/received_fax.h"

namespace kivo {

namespace {

constexpr int call_port = 1;

volatile std::sig_atomic_t yield_requested = 0;
volatile std::sig_atomic_t in_call = 0;
// Standard output is the receiver's own file (not a caller's, in a test).
bool own_output = false;

// The port is wanted: between calls that is a stop (every wait returns at
// once); during a call it waits for the call's end.
extern "C" void on_yield(int) {
    yield_requested = 1;
    if (in_call == 0) stop_signal_simulate(SIGUSR1);
}

void install_yield_handler() {
    struct sigaction action {};
    action.sa_handler = on_yield;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a wait returns at once
    sigaction(SIGUSR1, &action, nullptr);
}

// The receiver's run as `kivorec -wN -P -n [-e PROGRAM] FOLDER/fax` makes it.
bool make_run(const ReceiveChildPort& port, ReceiveRun& run) {
    std::vector<std::string> words = {"kivod", "-w" + std::to_string(port.rings), "-P", "-n"};
    if (!port.fax_command.empty()) {
        words.push_back("-e");
        words.push_back(port.fax_command);
    }
    words.push_back(port.received_folder + "/fax");
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    run.font_size = port.config.font_size;
    std::string bad;
    if (!read_command_line(run, static_cast<int>(argv.size()), argv.data(), bad)) return false;
    run.name_digits = 0;
    make_base_name(run);
    return true;
}

std::string base_name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The call's record beside its files, then its folder's name to kivod
// (which mails it). A call that left no folder has no record.
void record_received(const ReceivedCall& received, int report_fd) {
    if (received.call.folder.empty()) return;
    const CallRecord& r = received.record;
    ReceivedFax fax;
    const std::time_t start = r.start != 0 ? static_cast<std::time_t>(r.start) : std::time(nullptr);
    std::tm t{};
    localtime_r(&start, &t);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &t);
    fax.time = when;
    const std::string& id = received.call.remote_id;
    const std::size_t first = id.find_first_not_of(' ');
    if (first != std::string::npos) fax.remote_id = id.substr(first, id.find_last_not_of(' ') - first + 1);
    fax.pages = r.pages;
    fax.refused = r.refused_pages;
    fax.status = received_fax_status(r.status, r.pages);
    fax.reason = r.meaning;
    fax.port = r.port;
    fax.caller = received.caller_id.caller;
    fax.called = received.caller_id.called;
    for (const std::string& file : r.files)
        if (file.size() > 4 && file.compare(file.size() - 4, 4, ".pdf") == 0) fax.pdf = base_name_of(file);
    std::string folder = received.call.folder, error;
    if (folder.back() == '/') folder.pop_back();
    if (!write_received_fax(folder, fax, error)) std::printf("Can not write the fax's record: %s\n", error.c_str());
    send_child_report(report_fd, ChildReport{.kind = ChildReport::Kind::received, .name = base_name_of(folder)});
}

// The receiver's messages into its own file, never into kivod's output.
void redirect_output(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
    own_output = true;
}

// A receiver runs for weeks: its messages begin anew at a call once they
// have grown past their limit. Writes append, so they go on at the start.
void bound_output() {
    if (!own_output) return;
    std::fflush(stdout);
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > max_receiver_output_bytes)
        if (ftruncate(STDOUT_FILENO, 0) != 0) return;
}

}  // namespace

ReceiverObserver receive_child_observer(int report_fd) {
    ReceiverObserver o;
    o.on_call = [report_fd] {
        in_call = 1;
        bound_output();
        // Asked for the port just as the rings were counted: leave the
        // call unanswered rather than cut it at once.
        if (stop_signal_pending() != 0) return false;
        send_child_report(report_fd, ChildReport{.kind = ChildReport::Kind::call});
        return true;
    };
    o.on_call_over = [report_fd](const ReceivedCall& received) {
        record_received(received, report_fd);
        send_child_report(report_fd, ChildReport{.kind = ChildReport::Kind::idle});
        in_call = 0;
        if (yield_requested != 0) stop_signal_simulate(SIGUSR1);
    };
    o.on_page = [report_fd](int page_no, const std::string& remote_id) {
        ChildReport r;
        r.kind = ChildReport::Kind::receiving;
        r.page = page_no;
        r.remote = report_remote_id(remote_id);
        send_child_report(report_fd, r);
    };
    // Given up for a job between calls: the modem is on hook, and the
    // sender resets it anyway, so the port is closed at once (which drops
    // DTR). At kivod's end the modem is put back in data mode in order.
    o.close_at_stop = [] { return yield_requested != 0 && in_call == 0; };
    // Why the port serves no calls goes to kivod's status; ready again, it
    // is idle.
    o.on_trouble = [report_fd](const std::string& why) {
        ChildReport r;
        r.kind = why.empty() ? ChildReport::Kind::idle : ChildReport::Kind::trouble;
        r.reason = why.substr(0, max_trouble_length);
        send_child_report(report_fd, r);
    };
    // Only a call's progress is told: between calls the port is quiet.
    auto progress = std::make_shared<ProgressReports>(report_fd);
    o.on_octets = [progress](std::uint64_t octets) {
        if (in_call != 0) progress->moved(octets, steady_ms());
    };
    return o;
}

int run_receive_child(const ReceiveChildPort& port, int report_fd) {
    if (!port.output.empty()) redirect_output(port.output);
    setenv(("KIVO_COM" + std::to_string(call_port)).c_str(), port.device.c_str(), 1);
    stop_signal_install();
    install_yield_handler();
    FaxConfig cfg = port.config;
    cfg.comm_port = call_port;
    ReceiveRun run;
    ReceiveBlocks blocks;
    if (!make_run(port, run) || !reserve_blocks(blocks, false)) return 1;
    const int status = receive_unattended(run, cfg, blocks, port.log_path, receive_child_observer(report_fd));
    std::fflush(stdout);
    return status;
}

}  // namespace kivo

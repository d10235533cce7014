#include "receive/unattended.h"

#include "receive/call_report.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "modem/lifecycle.h"
#include "modem/timer.h"
#include "platform/clock.h"
#include "platform/stop_signal.h"
#include "receive/class1_receive.h"
#include "receive/decoding.h"
#include "receive/receive_mode.h"

namespace kivo {

namespace {

// The pause before the port is opened again or the modem reset again.
constexpr std::chrono::seconds retry_pause{5};
constexpr std::uint64_t retry_pause_ticks = ticks_in(retry_pause).count();
// Between calls the modem is asked "AT" once a minute, so that one that
// stopped answering is reset before the next caller finds it dead.
constexpr std::uint64_t idle_check_ticks = ticks_in(std::chrono::minutes(1)).count();
constexpr std::uint64_t idle_check_reply_ticks = ticks_in(std::chrono::seconds(3)).count();
// A wait for the modem's lines returns this often to look for a stop
// request and the device (about a quarter of a second).
constexpr std::uint64_t wait_slice_ticks = ticks_in(std::chrono::milliseconds(250)).count();
// More calls than this in one second leave the call unanswered.
constexpr int max_folders_per_second = 1000;
// A modem's line longer than this is not a RING.
constexpr std::size_t max_line = 64;

// The receiver's state across calls.
struct Receiver {
    const ReceiveRun& base;
    const FaxConfig& cfg;
    ReceiveBlocks& blocks;
    const std::string& log_path;  // the call log
    const ReceiverObserver& observer;
    ModemSession modem{receive_modem_policy};
    bool line_trouble = false;  // the device could not be opened: said once until it is back
    std::string trouble{};      // what was last told to observer.on_trouble
};

// Tells the observer why the port cannot serve calls, or (empty) that it
// can again, when that changed.
void tell_trouble(Receiver& r, const std::string& why) {
    if (why == r.trouble) return;
    r.trouble = why;
    if (r.observer.on_trouble) r.observer.on_trouble(why);
}

void pause_unless_stopped(ModemSession& m, std::uint64_t ticks) {
    const Deadline end = Deadline::in(ticks);
    while (!end.passed() && stop_signal_pending() == 0) serial_idle_until(m.port, end.tick);
}

// True when the port is open and its device there; otherwise makes one
// attempt to open it. Trouble is told once, and again when it is over.
bool line_up(Receiver& r) {
    if (serial_device_present(r.modem.port)) return true;
    const bool up = bring_up_line(r.modem, receive_lifecycle, r.cfg.comm_port);
    if (up && r.line_trouble) std::printf("The modem device %s is back\n", r.modem.port.device.c_str());
    if (!up && !r.line_trouble)
        std::printf("The modem device %s can not be opened; trying again every %d seconds\n",
                    r.modem.port.device.c_str(), static_cast<int>(retry_pause.count()));
    std::fflush(stdout);
    r.line_trouble = !up;
    return up;
}

// The RING lines of one series of rings.
struct RingCount {
    int rings = 0;
    std::uint64_t last_tick = 0;
    std::string line;
    CallerId caller_id;  // what the modem told between this series' rings
    std::uint64_t caller_id_tick = 0;

    bool in_series(std::uint64_t now) const { return rings > 0 && now - last_tick <= ring_gap_ticks; }
};

// Takes one character of the modem's output; true when it ended the RING
// line that completes the series.
bool take_char(RingCount& count, int c, int rings) {
    if (c >= 0x20) {
        if (count.line.size() < max_line) count.line.push_back(static_cast<char>(c));
        return false;
    }
    const bool ring = count.line.rfind("RING", 0) == 0;
    if (!ring && take_caller_id_line(count.line, count.caller_id)) count.caller_id_tick = clock_now();
    count.line.clear();
    if (!ring) return false;
    const std::uint64_t now = clock_now();
    if (!count.in_series(now)) {
        count.rings = 0;
        // Told just before the first ring, it is this call's; else an
        // earlier call's, which was not answered.
        if (now - count.caller_id_tick > ring_gap_ticks) count.caller_id = CallerId{};
    }
    ++count.rings;
    count.last_tick = now;
    std::printf("Ring %d\n", count.rings);
    std::fflush(stdout);
    return count.rings >= rings;
}

// "AT" answered by "OK".
bool modem_still_answers(ModemSession& m) {
    return modem_send_command(m, "AT\r") == 1 && modem_wait_ok(m, idle_check_reply_ticks) == reply_ok;
}

std::tm local_time_now() {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    if (const std::tm* local = std::localtime(&now)) t = *local;
    return t;
}

// A call that left no file (no page began, or none was stored) leaves no
// folder either: the folder is removed and the record names none.
void drop_empty_folder(FinishedCall& done) {
    std::error_code ec;
    if (!std::filesystem::is_empty(done.folder, ec) || ec) return;
    if (std::filesystem::remove(done.folder, ec)) done.folder.clear();
}

void take_call(Receiver& r, ReceiveCall& call) {
    if (r.observer.on_call && !r.observer.on_call()) return;
    call.on_page = r.observer.on_page;
    const ReceivedCall received = receive_one_call(r.base, r.cfg, r.blocks, r.log_path, call);
    if (r.observer.on_call_over) r.observer.on_call_over(received);
}

// One round: the line up, the modem ready, a call awaited and taken.
void serve_once(Receiver& r) {
    if (!line_up(r)) {
        tell_trouble(r, "the modem device " + printable_remote_text(r.modem.port.device) + " can not be opened");
        pause_unless_stopped(r.modem, retry_pause_ticks);
        return;
    }
    ReceiveCall call(r.modem);
    if (!ready_to_answer(call, r.cfg)) {
        // A stop request also ends the set-up: that is no trouble.
        if (stop_signal_pending() == 0)
            tell_trouble(r, call.not_ready.empty() ? "the modem could not be set up to answer" : call.not_ready);
        std::printf("The modem is not ready; trying again in %d seconds\n", static_cast<int>(retry_pause.count()));
        // Opened again, the port drops DTR first, which resets most modems.
        serial_close(r.modem.port);
        pause_unless_stopped(r.modem, retry_pause_ticks);
        return;
    }
    tell_trouble(r, "");
    std::printf("Waiting for a call\n");
    std::fflush(stdout);
    switch (wait_for_call(r.modem, r.base.answer_rings, &call.caller_id)) {
    case RingWait::answer:
        // The caller ID the modem gave between the rings (printable and
        // bounded when it was read).
        if (!call.caller_id.caller.empty() || !call.caller_id.called.empty())
            std::printf("Caller ID: %s, number called: %s\n",
                        call.caller_id.caller.empty() ? "none" : call.caller_id.caller.c_str(),
                        call.caller_id.called.empty() ? "none" : call.caller_id.called.c_str());
        take_call(r, call);
        break;
    case RingWait::idle: std::printf("The modem does not answer; resetting it\n"); break;
    case RingWait::gone:  // the next round opens the port again
    case RingWait::stop: break;
    }
}

// The identifier without the padding of its 20 characters, printable.
std::string shown_id(const std::string& id) {
    const std::size_t first = id.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return printable_remote_text(id.substr(first, id.find_last_not_of(' ') - first + 1));
}

}  // namespace

ReceivedCall receive_one_call(const ReceiveRun& base, const FaxConfig& cfg, ReceiveBlocks& blocks,
                              const std::string& log_path, ReceiveCall& call) {
    ReceiveRun run = base;
    std::string folder, error;
    if (!make_call_folder(base.dir_part, local_time_now(), folder, error)) {
        std::printf("Call not answered: no folder for it: %s\n", error.c_str());
        return {};
    }
    run.dir_part = folder;
    answer_call(call, run, blocks);
    FinishedCall done;
    done.folder = folder;
    done.pages = run.last_page;
    done.remote_id = call.remote_id;
    std::vector<std::string> written;
    if (run.last_page > 0) {
        std::printf("Decoding fax\n");
        run.page_no = 0;
        done.status = decode_pages(run, written);
    }
    done.stopped = stop_signal_pending() != 0;
    drop_empty_folder(done);
    call_finished(run, done);
    // The log line and the per-fax command, as after a single call; a call
    // that kept nothing hands the command no folder of its own.
    run.dir_part = done.folder;
    ReceivedCall received{done, received_call_record(run, done.status, serial_device_name(cfg.comm_port), written),
                          call.caller_id};
    report_received_call(run, received.record, log_path);
    return received;
}

void call_finished(const ReceiveRun&, const FinishedCall& call) {
    const std::string id = shown_id(call.remote_id);
    const std::string where = call.folder.empty() ? "nothing kept" : "in " + call.folder;
    std::printf("Call ended: %d page%s, %s%s%s, status %d%s\n", call.pages, call.pages == 1 ? "" : "s", where.c_str(),
                id.empty() ? "" : ", from ", id.c_str(), call.status, call.stopped ? ", stopped" : "");
    std::fflush(stdout);
}

int receive_unattended(const ReceiveRun& run, const FaxConfig& cfg, ReceiveBlocks& blocks, const std::string& log_path,
                       const ReceiverObserver& observer) {
    stop_signal_install();
    Receiver r{run, cfg, blocks, log_path, observer};
    r.modem.port.on_octets = observer.on_octets;
    std::printf("Receiving call after call on port %d (%s), answering after %d ring%s\n", cfg.comm_port,
                serial_device_name(cfg.comm_port).c_str(), run.answer_rings, run.answer_rings == 1 ? "" : "s");
    std::fflush(stdout);
    while (stop_signal_pending() == 0) serve_once(r);
    if (serial_is_open(r.modem.port)) {
        if (observer.close_at_stop && observer.close_at_stop())
            serial_close(r.modem.port);
        else
            release_line(r.modem);
    }
    std::printf("Receiver stopped (signal %d)\n", stop_signal_pending());
    std::fflush(stdout);
    return 0;
}

std::string call_folder_name(const std::tm& t) {
    char name[32];
    if (std::strftime(name, sizeof name, "%Y-%m-%d_%H%M%S", &t) == 0) return "call";
    return name;
}

bool make_call_folder(const std::string& dir, const std::tm& t, std::string& folder, std::string& error) {
    const std::string name = dir + call_folder_name(t);
    for (int n = 1; n <= max_folders_per_second; ++n) {
        const std::string path = n == 1 ? name : name + "-" + std::to_string(n);
        std::error_code ec;
        // Made here and now, or passed over: a folder already there (or a
        // file or link by that name) belongs to another call.
        if (std::filesystem::create_directory(path, ec)) {
            folder = path + "/";
            return true;
        }
        if (ec && ec != std::errc::file_exists) {
            error = path + ": " + ec.message();
            return false;
        }
    }
    error = name + ": too many calls in one second";
    return false;
}

RingWait wait_for_call(ModemSession& m, int rings, CallerId* caller_id) {
    while (true) {
        const RingWait w = wait_for_rings(m, rings, idle_check_ticks, caller_id);
        if (w != RingWait::idle || !modem_still_answers(m)) return w;
    }
}

RingWait wait_for_rings(ModemSession& m, int rings, std::uint64_t idle_ticks, CallerId* caller_id) {
    RingCount count;
    const Deadline idle = Deadline::in(idle_ticks);
    while (true) {
        if (stop_signal_pending() != 0) return RingWait::stop;
        if (!serial_device_present(m.port)) return RingWait::gone;
        const int c = serial_get_byte(m.port);
        if (c < 256) {
            if (!take_char(count, c, rings)) continue;
            if (caller_id != nullptr) *caller_id = count.caller_id;
            return RingWait::answer;
        }
        if (idle.passed() && !count.in_series(clock_now())) return RingWait::idle;
        serial_wait_input(m.port, clock_now() + wait_slice_ticks);
    }
}

}  // namespace kivo

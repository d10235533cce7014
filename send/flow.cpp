// kivosend from start to exit, in its fixed order: start-up, the choice of
// the job (send screen or command line), the preparation of every page
// before the modem is touched, then the modem phase. Each stage is one
// function on the run's record; the modem phase returns the stage the call
// reached, and kivosend_main ends the program with it. Failures before the
// modem is touched end the program with 255.
#include "send/flow.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "document/input_files.h"
#include "document/layout.h"
#include "document/page_store.h"
#include "modem/hdlc.h"
#include "modem/lifecycle.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/palmtop.h"
#include "platform/wall_clock.h"
#include "send/call_report.h"
#include "settings/call_log.h"
#include "platform/stop_signal.h"
#include "send/class1.h"
#include "send/class2.h"
#include "send/send_console.h"
#include "send/send_screen.h"
#include "settings/config.h"

namespace kivo {

namespace {

// The dial waits 145 ticks for each configured second: whole ticks, so
// the wait is a little short of the seconds (0.4 %), as it has always
// been counted; the modem's own wait (S7) ends the attempt first.
constexpr std::uint64_t ticks_per_wait_second = 145;

// A failure before any modem work: one message, nothing to undo.
bool fail_at_start(const char* message) {
    std::fputs(message, stdout);
    std::fflush(stdout);
    return false;
}

// The palmtop graphics service answers its font request with 8.
bool check_palmtop() {
    PalmtopRegs regs;
    regs.ax = 0x1000;
    regs.bx = 0;
    regs.cx = 0x0A0B;
    regs.dx = 0;
    palmtop_service(regs);
    if (regs.ax == 8) return true;
    std::printf("This program only runs on a HP palmtop computers\n");
    std::printf("Ask the author for a parallel version for regular PCs.\n");
    // The palmtop is a window, or a key script, here: say how to get one.
    return fail_at_start(
        "On Linux: set DISPLAY for the send screen's window, give its keys in KIVO_KEYS,"
        " or run kivosend FILE NUMBER\n");
}

// "Initialization OK": from here on the modem has been used.
void modem_initialised(void* context) { static_cast<SendCall*>(context)->stage = SendStage::modem_unusable; }

// Reset, initialisation, class detection and class setting, with the
// stage they reach. How the call goes on.
enum class BringUp { ok, init_failed, no_fax_class, class_not_set, line_lost };

BringUp bring_up_modem(SendCall& call) {
    ModemSession& m = call.modem;
    reset_modem(m, send_lifecycle.reset);
    if (serial_call_over(m.port)) return BringUp::line_lost;
    const int reply = initialise_modem(m, send_lifecycle.init, call.document.config, modem_initialised, &call);
    if (serial_call_over(m.port)) return BringUp::line_lost;
    if (reply != reply_ok) {
        std::printf("Can't Initialize! Error %d\n", reply);
        return BringUp::init_failed;
    }
    switch (choose_fax_class(m, send_lifecycle.classes)) {
    case ClassChoice::ok: return BringUp::ok;
    case ClassChoice::none: return BringUp::no_fax_class;
    case ClassChoice::class2_only:
    case ClassChoice::not_set: break;
    }
    return BringUp::class_not_set;
}

// From the capability query to the end of the fax procedure: how the call
// comes back to the flow, and whether a connection was made.
CallEnd place_call(SendCall& call, Class1Call& c1, bool& connected) {
    ModemSession& m = call.modem;
    Class2Call c2;
    const bool class2 = m.fax_class == 2;
    if (class2 ? !query_class2_caps(c2, call) : !query_class1_speeds(c1)) {
        std::printf("Can not determine modem capability\n");
        return CallEnd::orderly;
    }
    if (class2) set_class2_session(m, c2, call.document.config.font_size == 24);
    delay_10ms(m, 5);
    build_frames(c1, call);
    if (class2) set_class2_local_id(call);
    if (!dial_number(call)) return CallEnd::hang_up;
    connected = true;
    call.stage = SendStage::not_negotiated;
    if (call.on_connected) call.on_connected();
    call.connected_at = clock_now();
    m.abort_enabled = false;
    return class2 ? class2_send_fax(c2, call) : class1_send_fax(c1, call);
}

// After a call the device or a stop request ended: which pages the
// remote fax confirmed, and which one was lost.
void report_lost_page(const SendCall& call) {
    const int page = call.page_no;
    if (call.stage == SendStage::complete || page < 1) return;
    if (call.stage == SendStage::some_pages_sent && page > 1)
        std::printf("Pages 1 to %d sent and confirmed; page %d lost\n", page - 1, page);
    else
        std::printf("Page %d lost\n", page);
}

// The end of the call: DCN for an orderly end, the hang-up, the connection
// time, the release. A call the device or a stop request ended goes
// straight to the hang-up.
void end_call(SendCall& call, Class1Call& c1, CallEnd end, bool connected) {
    ModemSession& m = call.modem;
    if (serial_call_over(m.port)) {
        end = CallEnd::hang_up;
        if (connected) report_lost_page(call);
    }
    if (end == CallEnd::orderly) {
        std::printf("Proceed to hang up\n");
        delay_10ms(m, 2);
        // A DCN goes only to a connected call: a frame command to a modem
        // on hook would at best be refused, at worst take the line.
        if (connected && m.fax_class == 1 && !send_dcn(c1)) std::printf("Can not send DCN\n");
    }
    hang_up(m, send_lifecycle.hang_up);
    if (call.stage == SendStage::complete || call.stage == SendStage::some_pages_sent)
        std::printf("Fax connection time %ld seconds\n", connection_seconds(clock_now() - call.connected_at));
    release_modem(m, send_lifecycle.release);
}

// A stop request the call did not report (it came during the hang-up):
// its one line.
void report_stop_before_call(const SerialPort& port) {
    const int sig = stop_signal_pending();
    if (sig == 0 || port.stop_reported) return;
    std::printf("\nInterrupted by %s\n", stop_signal_name(sig));
}

// The command line's choices into the run.
void take_command_line(SendRun& run) {
    const CommandLine& cl = run.command_line;
    run.document.input.input_spec = cl.file;
    run.document.input.input_specs = cl.files;  // several files: one fax
    run.document.render.dither = cl.dither;
    run.document.input.file_type = cl.fax_file ? FileType::fax : FileType::text;
    if (cl.font != 0) run.document.config.font_size = static_cast<std::int16_t>(cl.font);
    if (cl.no_delay) run.document.config.no_delay = 1;
    run.fax_number = cl.number;
}

}  // namespace

bool send_startup(SendRun& run, int argc, char** argv) {
    run.document.config = config_defaults(send_config);
    run.exit_status = -1;
    run.program_dir = program_directory(argc > 0 ? argv[0] : nullptr);
    if (!page_store_init(run.document.store)) return fail_at_start("Not enough memory!\n");
    // The directory is read with the operating system's own length limit.
    if (!get_working_directory(run.saved_cwd)) return fail_at_start("Current directory name is too long!\n");
    ConfigSearch search;
    if (config_load(run.document.config, send_config, run.program_dir, config_env(), &search) != 0)
        return fail_at_start(config_not_found_message(search).c_str());
    run.config_file = search.found;
    // The palmtop's graphics service is needed only by the send screen;
    // a run from the command line works on any terminal.
    return argc > 1 || check_palmtop();
}

bool choose_job(SendRun& run, int argc, char** argv) {
    switch (parse_command_line(argc, argv, run.command_line)) {
    case ParseResult::usage: return fail_at_start(command_line_usage());
    case ParseResult::bad_number: return fail_at_start(bad_number_message());
    case ParseResult::ok: break;
    }
    if (!run.command_line.use_screen) {
        take_command_line(run);
        return true;
    }
    const ScreenChoice choice = run_send_screen(run.document.config);
    if (!choice.send) return false;
    run.document.input.input_spec = choice.file;
    run.document.input.file_type = choice.file_type;
    run.document.config.font_size = choice.font_size;
    run.document.config.no_delay = choice.no_delay;
    run.fax_number = choice.fax_number;
    return true;
}

CallIdentity build_call_identity(const FaxConfig& config, const std::string& fax_number) {
    CallIdentity id;
    id.local_id = station_id(config.phone_number);
    id.dial_command = config.pulse_dial != 0 ? "ATDP" : "ATDT";
    id.dial_command += fax_number;
    id.dial_command += '\r';
    return id;
}

bool wait_for_start_key() {
    std::printf("\nPress enter key to start fax! (Use 'q' to abort)");
    std::fflush(stdout);
    while (true) {
        const int key = console_read_key();
        if (key == '\r') {
            print_newline();
            return true;
        }
        if (key == 'q' || key == 'Q' || key == key_end_of_input) {
            print_newline();
            return false;
        }
    }
}

bool prepare_fax(SendRun& run) {
    Document& doc = run.document;
    std::printf("The file to be faxed is: \t%s\n", input_names(doc.input).c_str());
    if (!run.command_line.convert_only) std::printf("Send fax to phone number:\t%s\n", run.fax_number.c_str());
    doc.layout = compute_page_layout(doc.config);
    run.exit_status = -1;
    if (!prepare_pages(doc)) return false;
    if (run.command_line.convert_only) {
        run.exit_status = 0;
        return false;
    }
    if (doc.config.no_delay == 0 && !wait_for_start_key()) return false;
    run.exit_status = status_of(SendStage::modem_not_initialised);
    return true;
}

bool dial_number(SendCall& call) {
    std::printf("\nDialing %s\n", call.fax_number.c_str());
    tell_phase(call, SendPhase::dialling);
    call.stage = SendStage::not_connected;
    DialPlan plan{call.dial_command, call.document.config.wait_time * ticks_per_wait_second, call.dial_repeat_times};
    const DialResult result = dial(call.modem, plan);
    call.dial_repeat_times = plan.repeat_times;
    if (result.last_line_failure == DialEnd::busy) call.stage = SendStage::busy;
    if (result.last_line_failure == DialEnd::no_answer) call.stage = SendStage::no_answer;
    if (result.end == DialEnd::no_dial_tone) call.stage = SendStage::no_dial_tone;
    return result.end == DialEnd::connected;
}

long connection_seconds(std::uint64_t ticks) { return static_cast<long>(ticks * clock_divisor / clock_input_hz); }

SendStage run_modem_phase(SendCall& call) {
    const FaxConfig& config = call.document.config;
    call.stage = SendStage::modem_not_initialised;
    // A port that cannot be opened or is held by another program: its one
    // line has been printed; there is no device to reset or hang up.
    if (!bring_up_line(call.modem, send_lifecycle, config.comm_port, config.line_control, config.baud_divisor))
        return call.stage;
    const BringUp up = bring_up_modem(call);
    // Neither hang-up nor release: the modem was never put into a class.
    if (up == BringUp::no_fax_class) return call.stage;
    Class1Call c1(call.modem);
    bool connected = false;
    CallEnd end = CallEnd::orderly;
    if (up == BringUp::init_failed || up == BringUp::line_lost) end = CallEnd::hang_up;
    if (up == BringUp::ok) end = place_call(call, c1, connected);
    end_call(call, c1, end, connected);
    return call.stage;
}

SendCall make_send_call(SendRun& run) {
    SendCall call(run.document, run.modem);
    const CallIdentity id = build_call_identity(run.document.config, run.fax_number);
    call.local_id = id.local_id;
    call.fax_number = run.fax_number;
    call.dial_command = id.dial_command;
    call.dial_repeat_times = run.document.config.dial_repeat_times;
    call.one_dimensional_only = run.command_line.one_dimensional_only;
    call.no_ecm = run.command_line.no_ecm;
    return call;
}

int end_program(SendRun& run) {
    if (serial_is_open(run.modem.port)) serial_close(run.modem.port);
    if (!run.saved_cwd.empty()) change_directory(run.saved_cwd);
    std::fflush(stdout);
    return run.exit_status & 0xFF;
}

int kivosend_main(int argc, char** argv) {
    // The run holds the page store and the document's buffers: on the heap.
    auto run = std::make_unique<SendRun>();
    if (send_startup(*run, argc, argv) && choose_job(*run, argc, argv) && prepare_fax(*run)) {
        // From here SIGINT, SIGTERM and SIGHUP end the call in order:
        // hang-up, port and lock released, terminal restored, status 128 +
        // the signal. Before, nothing is held and they end the program.
        stop_signal_install();
        SendCall call = make_send_call(*run);
        const std::int64_t start = wall_clock_seconds();
        run->exit_status = static_cast<std::int16_t>(status_of(run_modem_phase(call)));
        const std::string device = serial_device_name(run->document.config.comm_port);
        log_sent_call(sent_call_record(call, start, wall_clock_seconds(), device),
                      call_log_path(std::getenv("KIVO_LOG"), directory_of(run->config_file)));
    }
    report_stop_before_call(run->modem.port);
    run->exit_status = static_cast<std::int16_t>(stop_signal_status(run->exit_status));
    return end_program(*run);
}

}  // namespace kivo

// kivosend from start to exit, in its fixed order: start-up, the choice of
// the job (send screen or command line), the preparation of every page
// before the modem is touched, then the modem phase. Each stage is one
// function; the modem phase returns the stage the call reached, and
// kivosend_main ends the program with it. Failures before the modem is
// touched end the program at once with 255.
#include "send/flow.h"

#include <cstdio>
#include <cstdlib>

#include "settings/config.h"
#include "modem/serial.h"
#include "modem/timer.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/palmtop.h"
#include "send/class1.h"
#include "send/class2.h"
#include "send/console.h"
#include "document/input_files.h"
#include "document/layout.h"
#include "send/modem_setup.h"
#include "document/page_store.h"
#include "send/send_screen.h"

namespace kivo {

std::int16_t exit_status = -1;
std::string saved_cwd;
std::string fax_number;
std::string dial_command;
std::string local_id;
Document document;
CommandLine command_line;

namespace {

constexpr std::size_t local_id_length = 20;

// A failure before any modem work: one message, status 255, nothing to undo.
[[noreturn]] void fail_at_start(const char* message) {
    std::fputs(message, stdout);
    std::fflush(stdout);
    std::exit(255);
}

// Step 1: the layout defaults that precede the configuration, and the
// initial values of the configuration itself.
void set_defaults() {
    document.config = config_defaults(Program::send);
    modem_set_program(Program::send);
    exit_status = -1;
    fax_class = 1;
}

// Step 6: the palmtop graphics service answers its font request with 8.
void check_palmtop() {
    PalmtopRegs regs;
    regs.ax = 0x1000;
    regs.bx = 0;
    regs.cx = 0x0A0B;
    regs.dx = 0;
    palmtop_service(regs);
    if (regs.ax == 8) return;
    std::printf("This program only runs on a HP palmtop computers\n");
    std::printf("Ask the author for a parallel version for regular PCs.\n");
    // The palmtop is a window, or a key script, here: say how to get one.
    fail_at_start("On Linux: set DISPLAY for the send screen's window, give its keys in KIVO_KEYS,"
                  " or run kivosend FILE NUMBER\n");
}

// Step 14: DTR low for 300 ms, then the port opened (DTR, RTS up).
void bring_up_line(const FaxConfig& config) {
    serial_select_port(config.comm_port, config.line_control, config.baud_divisor);
    timer_install();
    serial_set_modem_lines(0);
    delay_10ms(30);
    serial_open();
}

// Steps 16 (the capability query) to 20: how the call comes back to the
// flow, and whether a connection was made.
CallEnd place_call(SendCall& call, Class1Call& c1, bool& connected) {
    Class2Call c2;
    const bool class2 = fax_class == 2;
    if (class2 ? !query_class2_caps(c2, call) : !query_class1_speeds(c1)) {
        std::printf("Can not determine modem capability\n");
        return CallEnd::orderly;
    }
    if (class2) set_class2_session(c2, call.document.config.font_size == 24);
    delay_10ms(5);
    build_frames(c1, call);
    if (class2) set_class2_local_id(call);
    if (!dial(call)) return CallEnd::hang_up;
    connected = true;
    call.stage = 3;
    call.connected_at = clock_now();
    abort_enabled = 0;
    return class2 ? class2_send_fax(c2, call) : class1_send_fax(c1, call);
}

// Steps 21 to 23, then the release of step 24.
void end_call(SendCall& call, Class1Call& c1, CallEnd end, bool connected) {
    if (end == CallEnd::orderly) {
        std::printf("Proceed to hang up\n");
        delay_10ms(2);
        // A DCN goes only to a connected call: a frame command to a modem
        // on hook would at best be refused, at worst take the line.
        if (connected && fax_class == 1 && !send_dcn(c1)) std::printf("Can not send DCN\n");
    }
    hang_up();
    if (call.stage == 0 || call.stage == 1)
        std::printf("Fax connection time %ld seconds\n", connection_seconds(clock_now() - call.connected_at));
    release_modem();
}

}  // namespace

void send_startup(int argc, char** argv) {
    set_defaults();
    program_dir_init(argc > 0 ? argv[0] : nullptr);
    if (!page_store_init(document.store)) fail_at_start("Not enough memory!\n");
    // The directory is read with the operating system's own length limit.
    if (!get_working_directory(saved_cwd)) fail_at_start("Current directory name is too long!\n");
    config_load(document.config, Program::send);
    // The palmtop's graphics service is needed only by the send screen;
    // a run from the command line works on any terminal.
    if (argc <= 1) check_palmtop();
}

void choose_job(int argc, char** argv) {
    switch (parse_command_line(argc, argv, command_line)) {
    case ParseResult::usage: fail_at_start(command_line_usage());
    case ParseResult::bad_number: fail_at_start(bad_number_message());
    case ParseResult::ok: break;
    }
    if (command_line.use_screen) {
        run_send_screen();
        return;
    }
    document.input.input_spec = command_line.file;
    document.input.file_type = command_line.fax_file ? FileType::fax : FileType::text;
    if (command_line.font != 0) document.config.font_size = static_cast<std::int16_t>(command_line.font);
    if (command_line.no_delay) document.config.no_delay = 1;
    fax_number = command_line.number;
}

void build_call_identity() {
    local_id.assign(document.config.phone_number);
    local_id.resize(local_id_length, ' ');
    dial_command = "ATDT";
    if (document.config.pulse_dial != 0) dial_command[3] = 'P';
    dial_command += fax_number;
    dial_command += '\r';
}

void wait_for_start_key() {
    std::printf("\nPress enter key to start fax! (Use 'q' to abort)");
    std::fflush(stdout);
    while (true) {
        const int key = console_read_key();
        if (key == '\r') {
            print_newline();
            return;
        }
        if (key == 'q' || key == 'Q' || key == key_end_of_input) {
            print_newline();
            exit_status = -1;
            shutdown_and_exit();
        }
    }
}

void prepare_fax() {
    build_call_identity();
    std::printf("The file to be faxed is: \t%s\n", document.input.input_spec.c_str());
    if (!command_line.convert_only) std::printf("Send fax to phone number:\t%s\n", fax_number.c_str());
    document.layout = compute_page_layout(document.config);
    if (!prepare_pages(document)) {
        exit_status = -1;
        shutdown_and_exit();
    }
    if (command_line.convert_only) {
        exit_status = 0;
        shutdown_and_exit();
    }
    exit_status = 6;
    if (document.config.no_delay == 0) wait_for_start_key();
}

long connection_seconds(std::uint64_t ticks) {
    return static_cast<long>(ticks * clock_divisor / clock_input_hz);
}

std::int16_t run_modem_phase(SendCall& call) {
    bring_up_line(call.document.config);
    call.stage = 6;
    const BringUpResult up = bring_up_modem(call);
    Class1Call c1;
    bool connected = false;
    CallEnd end = CallEnd::orderly;
    switch (up.outcome) {
    case BringUp::no_fax_class:
        // Neither hang-up nor release: the modem was never put into a class.
        return call.stage;
    case BringUp::init_failed:
        std::printf("Can't Initialize! Error %d\n", up.init_reply);
        end = CallEnd::hang_up;
        break;
    case BringUp::class_not_set:
        break;
    case BringUp::ok:
        end = place_call(call, c1, connected);
        break;
    }
    end_call(call, c1, end, connected);
    return call.stage;
}

SendCall make_send_call() {
    SendCall call(document);
    call.local_id = local_id;
    call.fax_number = fax_number;
    call.dial_command = dial_command;
    call.dial_repeat_times = document.config.dial_repeat_times;
    call.one_dimensional_only = command_line.one_dimensional_only;
    return call;
}

int kivosend_main(int argc, char** argv) {
    send_startup(argc, argv);
    choose_job(argc, argv);
    prepare_fax();
    SendCall call = make_send_call();
    exit_status = run_modem_phase(call);
    return end_program();
}

}  // namespace kivo

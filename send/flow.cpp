// kivosend from start to exit, in its fixed order: start-up, the choice of
// the job (send screen or command line), the preparation of every page
// before the modem is touched, then the modem phase. Each stage is one
// function; the program ends through shutdown_and_exit with exit_status.
#include "send/flow.h"

#include <cstdio>
#include <cstdlib>

#include "common/config.h"
#include "common/serial.h"
#include "common/timer.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/palmtop.h"
#include "send/console.h"
#include "send/input_files.h"
#include "send/layout.h"
#include "send/page_store.h"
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
void bring_up_line() {
    serial_select_port(document.config.comm_port, document.config.line_control, document.config.baud_divisor);
    timer_install();
    serial_set_modem_lines(0);
    delay_10ms(30);
    serial_open();
}

// Step 24: the modem back in data mode, then the orderly end.
[[noreturn]] void release_modem() {
    delay_10ms(5);
    modem_send_command("AT+FCLASS=0\r");
    delay_10ms(50);
    shutdown_and_exit();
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

void run_modem_phase() {
    bring_up_line();
    // Modem bring-up, class detection, dialling, the call and the hang-up
    // are not built yet: the run ends as a modem that did not initialise.
    std::printf("Sending is not available yet: the modem procedures are still missing.\n");
    release_modem();
}

void kivosend_main(int argc, char** argv) {
    send_startup(argc, argv);
    choose_job(argc, argv);
    prepare_fax();
    run_modem_phase();
}

}  // namespace kivo

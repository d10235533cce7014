#include "send/console.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "modem/serial.h"
#include "modem/timer.h"
#include "platform/console.h"
#include "platform/files.h"
#include "send/flow.h"

namespace kivo {

void print_newline() { console_write("\r\n"); }

void print_abort_notice() { std::printf("Abort transmission.\n"); }

void show_block_dots(int n) {
    if (n <= 0) return;
    console_save_cursor();
    console_write(std::string(static_cast<std::size_t>(n), '.'));
    console_restore_cursor();
}

int end_program() {
    // The clock goes before the port, as at every end of a modem phase.
    if (timer_installed()) timer_remove();
    if (serial_is_open()) serial_close();
    if (!saved_cwd.empty()) change_directory(saved_cwd);
    std::fflush(stdout);
    return exit_status & 0xFF;
}

void shutdown_and_exit() { std::exit(end_program()); }

}  // namespace kivo

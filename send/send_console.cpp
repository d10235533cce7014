/*
 * Console output for sending: a raw CR LF, the abort notice, and page-progress dots written with
 * the cursor saved and restored.
 */
#include "send/send_console.h"

#include <cstdio>
#include <string>

#include "platform/console.h"

namespace kivo {

void print_newline() { console_write("\r\n"); }

void print_abort_notice() { std::printf("Abort transmission.\n"); }

void show_block_dots(int n) {
    if (n <= 0) return;
    console_save_cursor();
    console_write(std::string(static_cast<std::size_t>(n), '.'));
    console_restore_cursor();
}

}  // namespace kivo

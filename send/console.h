// kivosend's console routines: the unbuffered line end, the abort notice,
// the progress dots of a page, and the orderly end of the program.
#pragma once

namespace kivo {

// Carriage return and line feed straight to the screen, after whatever the
// standard output holds buffered.
void print_newline();
// "Abort transmission." as a line of the standard output.
void print_abort_notice();
// Writes n dots and puts the cursor back on the first of them, so that the
// page's progress marks can be written over them; nothing for n = 0.
void show_block_dots(int n);
// Removes the fast clock and closes the serial port if they were set up,
// returns to saved_cwd and gives the status to end with (exit_status).
int end_program();
// end_program, then ends the program with its status.
[[noreturn]] void shutdown_and_exit();

}  // namespace kivo

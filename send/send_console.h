// kivosend's console routines: the unbuffered line end, the abort notice
// and the progress dots of a page.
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

}  // namespace kivo

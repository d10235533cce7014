// The text screen as kivorec uses it at start-up.
#pragma once

namespace kivo {

// Clears the terminal and puts the cursor at the top left, but only when
// standard output is a terminal: output going to a file or a pipe is left
// free of control sequences.
void clear_text_screen();

}  // namespace kivo

/*
 * Writes the clear-screen and cursor-home sequences only when standard output is a terminal.
 */
#include "platform/receive_screen.h"

#include <unistd.h>

#include <cstdio>

namespace kivo {

void clear_text_screen()
{
    if (isatty(STDOUT_FILENO) == 0) return;
    std::fputs("\x1b[2J\x1b[H", stdout);
    std::fflush(stdout);
}

}  // namespace kivo

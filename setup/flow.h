// kivocfg from start to end: the screen, the optional port detection, the
// menu. Returns the exit status; main ends the program with it.
#pragma once

namespace kivo::setup {

// Exit status 0 after saving or leaving without saving; 255 when the
// terminal cannot hold the screen.
int setup_main(int argc, char** argv);

// Whether the command line asks for the port detection: exactly one
// argument, "-d" or "-D" (what follows the letter is not looked at).
bool wants_detection(int argc, char** argv);

// Whether the command line is "--help" or "-h": kivocfg then prints
// setup_usage_text and ends with status 0, before the screen is set up.
bool wants_help(int argc, char** argv);

inline constexpr const char* setup_usage_text =
    "usage: kivocfg [-d]\n"
    "  -d   look for the modem's serial port first\n"
    "Edits the settings of kivo.cfg on an 80 x 25 terminal.\n"
    "The manual page tells more: man kivocfg\n";

}  // namespace kivo::setup

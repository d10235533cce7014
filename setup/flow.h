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

}  // namespace kivo::setup

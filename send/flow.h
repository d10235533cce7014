// kivosend's main flow and its call-wide variables. fax_class and
// abort_enabled, shared with the modem layer, are in modem/modem.h; the
// chosen file, its type and the run's settings are in `document`.
#pragma once

#include <cstdint>
#include <string>

#include "modem/modem.h"
#include "send/command_line.h"
#include "send/call.h"
#include "document/document.h"

namespace kivo {

// The status the program ends with: -1 (255) until the modem work starts,
// then the stage the call reached (6 down to 0, or 10 to 12 while dialling).
extern std::int16_t exit_status;
// The working directory at start; restored at every exit after the screen.
extern std::string saved_cwd;
// The number to dial, as entered.
extern std::string fax_number;
// "ATDT" (P instead of T for pulse dialling), fax_number, "\r".
extern std::string dial_command;
// The configured phone_number, blank-padded to exactly 20 characters.
extern std::string local_id;
// The run's settings, the chosen file and its type, the layout, the page
// store and the page files.
extern Document document;
// What the command line asked for (use_screen when it had no arguments).
extern CommandLine command_line;

// The whole program; returns the exit status (the early failures end the
// program themselves).
int kivosend_main(int argc, char** argv);

// Start-up: defaults, program directory, page store, working directory,
// configuration, and (for the screen) the palmtop check. Ends the program
// with 255 on failure.
void send_startup(int argc, char** argv);
// Chooses the job: the send screen without arguments, else the command line.
void choose_job(int argc, char** argv);
// Everything before the modem: identifiers, page files, the start prompt.
void prepare_fax();
// Whole seconds in `ticks` of the fast clock: the connection time, read
// from the clock's full count so that a long call does not wrap.
long connection_seconds(std::uint64_t ticks);
// The call record of this run: the document, identifiers, dial command.
SendCall make_send_call();
// The modem phase from line bring-up to release; returns the stage
// reached (the exit status). The timer and port stay for end_program.
std::int16_t run_modem_phase(SendCall& call);

// Builds local_id and dial_command from the settings and fax_number.
void build_call_identity();
// The "Press enter" prompt: returns on Enter; q, Q (or the end of input)
// ends the program with 255 in the saved directory.
void wait_for_start_key();

}  // namespace kivo

// kivosend's main flow. Everything the run decides (the document, the
// command line, the number, the status) lives in one SendRun that
// kivosend_main owns and hands to each stage; the modem phase works on a
// SendCall made from it.
#pragma once

#include <cstdint>
#include <string>

#include "document/document.h"
#include "modem/modem.h"
#include "send/call.h"
#include "send/command_line.h"

namespace kivo {

struct SendRun {
    // The run's settings, the chosen file and its type, the layout, the page
    // store and the page files.
    Document document;
    // What the command line asked for (use_screen when it had no arguments).
    CommandLine command_line;
    // The directory of the program, where kivo.cfg is looked for first.
    std::string program_dir;
    // The settings file that was read; the call log goes beside it.
    std::string config_file;
    // The working directory at start; restored at every end after the screen.
    std::string saved_cwd;
    // The number to dial, as entered.
    std::string fax_number;
    // The status the program ends with: -1 (255) until the modem work
    // starts, then the stage the call reached (6 down to 0, or 10 to 12
    // while dialling); 128 + the signal after a stop request.
    std::int16_t exit_status = -1;
    // The modem, once the modem phase has begun.
    ModemSession modem{send_modem_policy};
};

// What the call sends about itself: the configured phone_number padded to
// exactly 20 characters, and "ATDT" (P for pulse dialling), the number, "\r".
struct CallIdentity {
    std::string local_id;
    std::string dial_command;
};

// The whole program; returns the exit status.
int kivosend_main(int argc, char** argv);

// Start-up: defaults, program directory, page store, working directory,
// configuration, and (for the screen) the palmtop check. False after a
// message when the program must end with 255.
bool send_startup(SendRun& run, int argc, char** argv);
// Chooses the job: the send screen without arguments, else the command
// line. False when the program must end (with run.exit_status).
bool choose_job(SendRun& run, int argc, char** argv);
// Everything before the modem: page files, the start prompt. False when
// the program must end (with run.exit_status).
bool prepare_fax(SendRun& run);
// Whole seconds in `ticks` of the fast clock: the connection time, read
// from the clock's full count so that a long call does not wrap.
long connection_seconds(std::uint64_t ticks);
// "Dialing", then dialling with redial; true on a connection. Otherwise the
// stage tells how it ended: no dial tone, busy or no answer on the last
// such attempt, else not connected.
bool dial_number(SendCall& call);
// The call record of this run: the document, identifiers, dial command.
SendCall make_send_call(SendRun& run);
// The modem phase from line bring-up to release; returns the stage
// reached (its status is the exit status). A port that cannot be opened
// ends it at once at modem_not_initialised. The port stays open for
// end_program.
SendStage run_modem_phase(SendCall& call);
CallIdentity build_call_identity(const FaxConfig& config, const std::string& fax_number);
// Closes the serial port if it is open, returns to the saved working
// directory and gives the status to end with (run.exit_status, 0..255).
int end_program(SendRun& run);
// The "Press enter" prompt: true on Enter, false on q, Q or the end of
// input.
bool wait_for_start_key();

}  // namespace kivo

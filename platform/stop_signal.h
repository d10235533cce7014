// Requests to stop from outside the program: SIGINT (Ctrl-C), SIGTERM and
// SIGHUP. Once a program has installed the handlers, such a signal no
// longer ends it at once; it is recorded, every wait returns early, and the
// program ends its call in order (hang-up, port released, terminal
// restored) with the status it documents for it.
#pragma once

namespace kivo {

// Catches SIGINT, SIGTERM and SIGHUP from now on. Interrupted sleeps and
// device waits return early instead of being resumed.
void stop_signal_install();

// Whether the handlers are installed (the console then leaves these
// signals to them).
bool stop_signal_installed();

// The first stop signal received since the install (or the last clear),
// or 0.
int stop_signal_pending();

// Forgets a received signal (for a receiver that goes on after one call).
void stop_signal_clear();

// "SIGINT", "SIGTERM" or "SIGHUP" (for messages); "a signal" otherwise.
const char* stop_signal_name(int sig);

// The status a program ends with after a stop request: 128 plus the
// signal's number (130 SIGINT, 143 SIGTERM, 129 SIGHUP), as a shell
// reports a program the signal ended; `otherwise` when none was received.
int stop_signal_status(int otherwise);

// Records `sig` as if it had been received: for tests.
void stop_signal_simulate(int sig);

}  // namespace kivo

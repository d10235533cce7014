/*
 * Keeps the first stop signal in a flag that the handler writes and the other functions read.
 * Installing sets the same handler for all three signals. Clearing and simulating reset or set the
 * flag directly. The status function turns a recorded signal into an exit code.
 */
#include "platform/stop_signal.h"

#include <signal.h>

#include <csignal>
#include <initializer_list>

namespace kivo {

namespace {

volatile std::sig_atomic_t received = 0;
volatile std::sig_atomic_t installed = 0;

extern "C" void record_stop(int sig) {
    // Only the first signal is kept: a SIGTERM after a SIGINT still leaves SIGINT, so the status
    // stays 130.
    if (received == 0) received = sig;
}

}  // namespace

void stop_signal_install() {
    struct sigaction action {};
    action.sa_handler = record_stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a sleep or poll returns with EINTR
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
    installed = 1;
}

bool stop_signal_installed() { return installed != 0; }

int stop_signal_pending() { return received; }

void stop_signal_clear() { received = 0; }

const char* stop_signal_name(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

int stop_signal_status(int otherwise) {
    const int sig = received;
    return sig != 0 ? 128 + sig : otherwise;
}

void stop_signal_simulate(int sig) { received = sig; }

}  // namespace kivo

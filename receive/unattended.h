// kivorec -w: the receiver left running on its line. It keeps the port,
// waits for the rings, answers, receives each call's pages into a folder
// of the call's own and decodes them, then waits for the next call. A
// failed call, a modem that stops answering or a device that disappears
// does not end it: it says so, tries again every few seconds and goes on.
// A stop request (SIGINT, SIGTERM, SIGHUP) ends it between calls with the
// port released; during a call, once the call is hung up and its pages are
// decoded.
#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "modem/modem.h"
#include "platform/clock.h"
#include "receive/caller_id.h"
#include "receive/class1_receive.h"
#include "receive/receive_blocks.h"
#include "receive/receive_run.h"
#include "settings/call_log.h"
#include "settings/config.h"

namespace kivo {

// One call as it ends, once its pages are decoded.
struct FinishedCall {
    std::string folder;     // the call's folder, ending in '/'; empty when the call left no file
    int pages = 0;          // the last page whose reception began (0: none)
    int status = 255;       // what a single call would have ended with
    bool stopped = false;   // a stop request came during the call
    std::string remote_id;  // the caller's identifier as sent: print through printable_remote_text
};

// What receive_one_call left: the call, and its line in the call log.
struct ReceivedCall {
    FinishedCall call;
    CallRecord record;
    CallerId caller_id;  // what the modem told between the rings
};

// Where every call ends, good or failed: tells the call's outcome in one
// line. The call log and the per-fax command belong here.
void call_finished(const ReceiveRun& run, const FinishedCall& call);

// The call whose rings were counted: answered, received into a folder of
// its own (named by the time, inside base.dir_part), its pages decoded, then
// told (call_finished, the call log, the per-fax command). For a program
// that waits for the rings itself, as the fax service does.
ReceivedCall receive_one_call(const ReceiveRun& base, const FaxConfig& cfg, ReceiveBlocks& blocks,
                              const std::string& log_path, ReceiveCall& call);

// Told of the receiver's calls, for a program that runs it and follows it
// from outside (the fax service reports each call to kivod). Empty hooks
// are passed over: kivorec -w gives none.
struct ReceiverObserver {
    // The rings of a call were counted; false leaves the call unanswered
    // (the port is wanted elsewhere).
    std::function<bool()> on_call;
    // The answered call is over: its pages decoded, its log line written
    // and its command run (an empty record when no folder could be made).
    std::function<void(const ReceivedCall&)> on_call_over;
    // A page's reception began: its number, and the caller's identifier
    // as received (raw).
    std::function<void(int page_no, const std::string& remote_id)> on_page;
    // At the stop: true closes the port at once instead of putting the
    // modem back in order (it goes to a program that resets it anyway).
    std::function<bool()> close_at_stop;
    // The port cannot serve calls, and why (printable, one line): its
    // device cannot be opened or its modem not set up. Told once per
    // reason; an empty reason tells that the modem waits for calls again.
    std::function<void(const std::string& why)> on_trouble;
    // Octets moved on the modem's port so far (see SerialPort::on_octets).
    std::function<void(std::uint64_t octets)> on_octets;
};

// Runs the receiver until a stop request; returns the exit status (0).
int receive_unattended(const ReceiveRun& run, const FaxConfig& cfg, ReceiveBlocks& blocks, const std::string& log_path,
                       const ReceiverObserver& observer = {});

// The folder name for a call that began at local time `t`:
// "2026-12-13_074905" (sorts by time, no character a file system refuses).
std::string call_folder_name(const std::tm& t);

// Makes the folder for a call that began at `t` inside `dir` (empty: the
// current directory): the time's name, or when a folder of that name is
// already there (two calls in one second, a clock set back) the name with
// "-2", "-3", ... Sets `folder` to its path ending in '/'. False with the
// system's reason in `error` when no folder could be made.
bool make_call_folder(const std::string& dir, const std::tm& t, std::string& folder, std::string& error);

// How a wait for a call ended.
enum class RingWait {
    answer,  // the rings asked for came
    stop,    // a stop request
    gone,    // the modem device went away
    idle,    // the wait's time is over without a call: time to check the modem
};

// Rings of one call come about 6 s apart at most; a silence of 10 s ends
// the series.
inline constexpr std::uint64_t ring_gap_ticks = ticks_in(std::chrono::seconds(10)).count();

// Reads the modem's lines until `rings` RING lines came with no more than
// `ring_gap_ticks` between two of them (a series that stops counts again
// from one), or a stop request, or the device is gone, or `idle_ticks`
// passed without a ring. An answered call's caller information (the
// lines between its rings) goes into `caller_id` when it is given.
RingWait wait_for_rings(ModemSession& m, int rings, std::uint64_t idle_ticks, CallerId* caller_id = nullptr);

// Waits for a call as wait_for_rings does, asking the modem "AT" after
// each minute without one; `idle` when it does not answer "OK" (the modem
// then needs a reset).
RingWait wait_for_call(ModemSession& m, int rings, CallerId* caller_id = nullptr);

}  // namespace kivo

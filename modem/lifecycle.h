// The modem's life in a call, the same for the three programs: the line
// brought up (DTR low, then the port opened), the reset with its retry, the
// initialisation, the choice of the fax class, dialling with redial, the
// hang-up with the forced hang-up, and the release to data mode. What the
// programs do differently (commands, waits, messages) is data in a
// LifecyclePolicy; every step works on the caller's ModemSession.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "modem/modem.h"
#include "platform/clock.h"

namespace kivo {

struct FaxConfig;

// Waits for a reply are counted in fast ticks (Ticks, 400_ticks is 2.75 s);
// pauses are delay_10ms units written as times (Pause, 500ms).

// The reset: a first command, then a second one when the first is not
// confirmed.
struct ResetSteps {
    const char* first;
    const char* second;
    Ticks first_wait;
    Ticks second_wait;
    Pause retry_pause;  // before the second command
    bool prints;        // "Modem reset...OK" and the like
};

// The initialisation after the reset.
struct InitSteps {
    Pause first_pause;
    Ticks echo_wait;      // "ATE0V1"
    Ticks init_wait;      // the init string
    bool sets_wait_time;  // "ATX3S7=" with the configured wait
};

// Which classes are driven, and how the choice is told.
struct ClassSteps {
    bool drives_class2;        // else a Class 2-only modem is refused
    const char* none_message;  // neither class
    Pause pause;               // around "AT+FCLASS=n"
};

// "ATH0", and when the modem does not confirm it, the modem lines dropped
// and raised again and a second "ATH0".
struct HangUpSteps {
    Pause first_pause;
    Ticks first_wait;
    const char* forcing_message;
    Pause lines_low;
    bool drains_while_low;  // the wait for a stray OK while the lines are low
    Ticks drain_wait;
    Pause lines_up;  // after the lines are raised (and drained)
    Ticks second_wait;
};

// "AT+FCLASS=0", with a pause before and after.
struct ReleaseSteps {
    Pause before;
    Pause after;
};

struct LifecyclePolicy {
    Pause lines_low;  // DTR low before the port opens
    ResetSteps reset;
    InitSteps init;
    ClassSteps classes;
    HangUpSteps hang_up;
    ReleaseSteps release;
};

extern const LifecyclePolicy send_lifecycle;
extern const LifecyclePolicy receive_lifecycle;
extern const LifecyclePolicy setup_lifecycle;

// Selects the port `number` (1..8), holds DTR low for the policy's pause,
// then opens the device with DTR and RTS raised. True when it is open;
// false after the one line that says why (missing, no access, held by
// another program): the caller then ends its bring-up at once, without
// talking to a device that is not there.
bool bring_up_line(ModemSession& m, const LifecyclePolicy& p, int number, std::int16_t line_control = 3,
                   std::int16_t divisor = 6);

// The drain of what the modem said while the port opened, then the reset.
// True when one of the two commands was confirmed.
bool reset_modem(ModemSession& m, const ResetSteps& steps);

// The initialisation: no echo and verbal replies, the init string, and the
// modem's own wait for the carrier. Returns the init string's ReplyCode;
// prints "Initialization OK" and calls `on_ok` (when given) once it is
// confirmed, before the steps after it.
int initialise_modem(ModemSession& m, const InitSteps& steps, const FaxConfig& config, void (*on_ok)(void*) = nullptr,
                     void* context = nullptr);

// The fax classes a modem lists in its answer to "AT+FCLASS=?".
struct FaxClasses {
    bool class1 = false;
    bool class2 = false;
};

// Any '1' or '2' in the line marks that class ("0,1,2", "0,1,2.0", "0,2.0").
FaxClasses parse_fax_classes(std::string_view line);
// The class to drive: 1 whenever offered, else 2, else 0 (none).
int preferred_fax_class(FaxClasses offered);

enum class ClassChoice {
    ok,           // the modem is in the chosen class (m.fax_class)
    none,         // neither Class 1 nor Class 2
    class2_only,  // only Class 2, which this program does not drive
    not_set,      // the chosen class could not be set
};

// "AT+FCLASS=?", the choice, "Class n fax/modem detected OK", and the
// modem put into that class.
ClassChoice choose_fax_class(ModemSession& m, const ClassSteps& steps);

// How one dial attempt ended.
enum class DialEnd { connected, no_dial_tone, busy, no_answer, user_abort, other };

struct DialPlan {
    std::string command;            // "ATDT" or "ATDP", the number, "\r"
    std::uint64_t limit_ticks = 0;  // the wait for a connection, per attempt
    int repeat_times = 0;           // attempts still allowed, counted down (at least one is made)
};

struct DialResult {
    DialEnd end = DialEnd::other;  // how the last attempt ended
    // The last attempt that found the line busy or unanswered (other when
    // none did): it decides the status when the dialling gives up.
    DialEnd last_line_failure = DialEnd::other;
};

// Dials with redial until a connection or giving up; Escape ends it while
// it dials (m.abort_enabled is set, and left set for the hang-up).
DialResult dial(ModemSession& m, DialPlan& plan);

// "ATH0", forced by dropping the modem lines when the modem does not
// confirm it. Prints "Modem hangs up" or "Modem fails to hang up"; true
// when the modem confirmed. After a stop request the modem's data phase
// is ended first, and the hang-up's own commands are still sent and
// heard. Nothing is done (false) when the device is gone.
bool hang_up(ModemSession& m, const HangUpSteps& steps);

// The modem back in data mode ("AT+FCLASS=0"; no reply awaited); nothing
// when the device is gone.
void release_modem(ModemSession& m, const ReleaseSteps& steps);

}  // namespace kivo

// kivosend's conversation with the modem outside the fax procedure itself:
// reset and initialisation, the choice of the fax class, dialling with
// redial, the hang-up (forced by dropping the modem lines when the modem
// does not obey) and the release to data mode. Every step takes the call
// record; each wait has its own limit.
#pragma once

#include <cstdint>
#include <string_view>

#include "send/call.h"

namespace kivo {

// The fax classes a modem lists in its answer to "AT+FCLASS=?".
struct FaxClasses {
    bool class1 = false;
    bool class2 = false;
};

// Any '1' or '2' in the line marks that class ("0,1,2", "0,1,2.0", "0,2.0").
FaxClasses parse_fax_classes(std::string_view line);
// The class to drive: 1 whenever offered, else 2, else 0 (none).
int preferred_fax_class(FaxClasses offered);

enum class BringUp {
    ok,             // the modem is in the chosen class (fax_class)
    init_failed,    // the init string was not confirmed: see init_reply
    no_fax_class,   // neither Class 1 nor Class 2
    class_not_set,  // the chosen class could not be set
};

struct BringUpResult {
    BringUp outcome = BringUp::ok;
    int init_reply = 0;  // the ReplyCode of the init string when it failed
};

// Reset, initialisation, class detection and class setting. The port is
// open. Sets call.stage to 5 once "Initialization OK" is printed, and
// fax_class (modem/modem.h) to the class chosen.
BringUpResult bring_up_modem(SendCall& call);

// Dials call.dial_command with redial until a connection or giving up.
// Sets call.stage to 4, then 10, 11 or 12 on those failures; leaves
// abort_enabled set (the flow clears it on a connection). True when
// connected.
bool dial(SendCall& call);

// "ATH0", forced by dropping the modem lines when the modem does not
// confirm it. Prints "Modem hangs up" or "Modem fails to hang up"; true
// when the modem confirmed.
bool hang_up();

// The modem back in data mode ("AT+FCLASS=0"; no reply awaited).
void release_modem();

}  // namespace kivo

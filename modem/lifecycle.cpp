#include "modem/lifecycle.h"

#include <cstdio>
#include <cstring>

#include "settings/config.h"

namespace kivo {

using namespace std::chrono_literals;

namespace {

constexpr Ticks drain_wait = 10_ticks;       // what the modem said while the port opened
constexpr Ticks command_wait = 300_ticks;    // the OK to a setting ("ATX3S7=", "AT+FCLASS=?"), 2.06 s
constexpr Ticks set_class_wait = 400_ticks;  // "AT+FCLASS=n", 2.75 s
constexpr Ticks cancel_wait = 30_ticks;      // the OK after a dial attempt was cancelled
constexpr Ticks end_data_wait = 150_ticks;   // a stopped data phase drained, about 1 s
constexpr Pause setting_pause = 50ms;        // after each step of the initialisation
constexpr Pause cancel_pause = 1500ms;       // the modem stops dialling after a lone CR
constexpr Pause redial_pause = 500ms;        // before the next dial attempt

void print_flush(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

int wait_ok(ModemSession& m, Ticks wait) { return modem_wait_ok(m, static_cast<std::uint64_t>(wait.count())); }

// "OK" to `command` within `wait`.
bool command_ok(ModemSession& m, const char* command, Ticks wait) {
    modem_send_command(m, command);
    return wait_ok(m, wait) == reply_ok;
}

// The modem's wait for the carrier, from the configured seconds.
void set_wait_time(ModemSession& m, const FaxConfig& config) {
    char command[24];
    std::snprintf(command, sizeof command, "ATX3S7=%d\r", static_cast<int>(config.wait_time));
    if (!command_ok(m, command, command_wait)) std::printf("Error setting wait for connection time. May still fax.\n");
    delay(m, setting_pause);
}

FaxClasses query_fax_classes(ModemSession& m) {
    modem_send_command(m, "AT+FCLASS=?\r");
    // A call coming in can put its RING ahead of the answer; a receiver that
    // took it for the answer would give up on a good modem. A few are passed.
    char line[30];
    int rings_passed = 4;
    while (modem_read_line(m, line, sizeof line) == 1 && std::strcmp(line, "RING") == 0 && rings_passed-- > 0) {}
    wait_ok(m, command_wait);
    return parse_fax_classes(line);
}

bool set_fax_class(ModemSession& m, const ClassSteps& steps) {
    delay(m, steps.pause);
    char command[24];
    std::snprintf(command, sizeof command, "AT+FCLASS=%d\r", static_cast<int>(m.fax_class));
    if (!command_ok(m, command, set_class_wait)) {
        std::printf("Can't Set class %d fax mode!\n", static_cast<int>(m.fax_class));
        return false;
    }
    std::printf("Modem set to Class %d fax mode\n", static_cast<int>(m.fax_class));
    delay(m, steps.pause);
    return true;
}

// Waits for the connection for the whole dial limit. A modem that reports
// the remote ringing ("RINGING", or "RING") is making progress, so the wait
// goes on towards the same end instead of giving up the call.
int wait_for_connection(ModemSession& m, std::uint64_t limit) {
    const Deadline end = Deadline::in(limit);
    while (true) {
        if (end.passed()) return reply_timeout;
        const int reply = modem_wait_reply_until(m, 5, "+FCON", end);
        if (reply != reply_ringing) return reply;
    }
}

// One attempt's reply, with its message.
DialEnd judge_attempt(int reply) {
    switch (reply) {
    case reply_connect:
    case reply_custom: std::printf("Modem connected\n"); return DialEnd::connected;
    case reply_escape: std::printf("User abort. "); return DialEnd::user_abort;
    case reply_timeout: std::printf("Modem Connection time out. "); return DialEnd::no_answer;
    case reply_busy: std::printf("Phone line busy. "); return DialEnd::busy;
    // "NO ANSWER": the far end rang out (a SIP channel's 408 or 480).
    case reply_answer: std::printf("No answer. "); return DialEnd::no_answer;
    case reply_dialtone: std::printf("No dial tone\n"); return DialEnd::no_dial_tone;
    default: std::printf("Unknown error %d. Hang up.\n", reply); return DialEnd::other;
    }
}

// A lone CR ends the modem's dialling.
void cancel_attempt(ModemSession& m) {
    modem_send_command(m, "\r");
    delay(m, cancel_pause);
    wait_ok(m, cancel_wait);
}

// A call stopped from outside may have left the modem sending or
// receiving data: DLE ETX ends a transmission, and any character ends a
// reception. In command mode the modem ignores both. Its answer is
// drained, so that the hang-up's own reply is not mistaken.
void end_data_mode(ModemSession& m) {
    modem_send_command(m, "\x10\x03");
    wait_ok(m, end_data_wait);
}

}  // namespace

constexpr LifecyclePolicy send_lifecycle{
    .lines_low = 300ms,
    .reset = {.first = "ATZ0\r",
              .second = "ATZ\r",
              .first_wait = 400_ticks,
              .second_wait = 400_ticks,
              .retry_pause = 500ms,
              .prints = true},
    .init = {.first_pause = 50ms, .echo_wait = 300_ticks, .init_wait = 300_ticks, .sets_wait_time = true},
    .classes = {.drives_class2 = true, .none_message = "Not a Class 1 or 2 fax/modem. Can not fax\n", .pause = 50ms},
    .hang_up = {.first_pause = 200ms,
                .first_wait = 450_ticks,
                .forcing_message = "Modem not hang up in 3 Seconds\nTry to force modem hangup.\n",
                .lines_low = 2s,
                .drains_while_low = false,
                .drain_wait = 200_ticks,
                .lines_up = 100ms,
                .second_wait = 450_ticks},
    .release = {.before = 50ms, .after = 500ms},
};

constexpr LifecyclePolicy receive_lifecycle{
    .lines_low = 500ms,
    .reset = {.first = "ATZ\r",
              .second = "ATZ0\r",
              .first_wait = 600_ticks,
              .second_wait = 600_ticks,
              .retry_pause = 500ms,
              .prints = true},
    .init = {.first_pause = 60ms, .echo_wait = 500_ticks, .init_wait = 600_ticks, .sets_wait_time = false},
    .classes = {.drives_class2 = false,
                .none_message = "Not a Class 1 or 2 fax/modem. Can not receive fax\n",
                .pause = 40ms},
    .hang_up = {.first_pause = 250ms,
                .first_wait = 450_ticks,
                .forcing_message = "Modem not hang up properly in 3 Seconds\nTry to force Modem hangup.\n",
                .lines_low = 1s,
                .drains_while_low = true,
                .drain_wait = 200_ticks,
                .lines_up = 1s,
                .second_wait = 500_ticks},
    .release = {.before = 300ms, .after = 100ms},
};

// kivocfg only tests the modem: the reset, silently, with no pause before
// the second try (the port search adds its own).
constexpr LifecyclePolicy setup_lifecycle{
    .lines_low = 300ms,
    .reset = {.first = "ATZ0\r",
              .second = "ATZ0\r",
              .first_wait = 400_ticks,
              .second_wait = 600_ticks,
              .retry_pause = 0ms,
              .prints = false},
    .init = {.first_pause = 50ms, .echo_wait = 300_ticks, .init_wait = 300_ticks, .sets_wait_time = false},
    .classes = {.drives_class2 = false, .none_message = "", .pause = 50ms},
    .hang_up = {.first_pause = 200ms,
                .first_wait = 450_ticks,
                .forcing_message = "",
                .lines_low = 2s,
                .drains_while_low = false,
                .drain_wait = 200_ticks,
                .lines_up = 100ms,
                .second_wait = 450_ticks},
    .release = {.before = 50ms, .after = 500ms},
};

bool bring_up_line(ModemSession& m, const LifecyclePolicy& p, int number, std::int16_t line_control,
                   std::int16_t divisor) {
    serial_select_port(m.port, static_cast<std::int16_t>(number), line_control, divisor);
    serial_set_modem_lines(m.port, 0);
    delay(m, p.lines_low);
    return serial_open(m.port) == 1;
}

bool reset_modem(ModemSession& m, const ResetSteps& steps) {
    if (steps.prints) print_flush("\nModem reset...");
    wait_ok(m, drain_wait);
    if (command_ok(m, steps.first, steps.first_wait)) {
        if (steps.prints) std::printf("OK\n");
        return true;
    }
    if (steps.prints) print_flush("Failed\nReset again...");
    delay(m, steps.retry_pause);
    const bool ok = command_ok(m, steps.second, steps.second_wait);
    if (steps.prints) std::printf("%s\n", ok ? "OK" : "Failed");
    return ok;
}

int initialise_modem(ModemSession& m, const InitSteps& steps, const FaxConfig& config, void (*on_ok)(void*),
                     void* context) {
    delay(m, steps.first_pause);
    command_ok(m, "ATE0V1\r", steps.echo_wait);
    delay(m, setting_pause);
    modem_send_command(m, config.init_string);
    const int reply = wait_ok(m, steps.init_wait);
    if (reply != reply_ok) return reply;
    std::printf("Initialization OK\n");
    delay(m, setting_pause);
    if (on_ok != nullptr) on_ok(context);
    command_ok(m, "ATE0V1\r", steps.echo_wait);
    delay(m, setting_pause);
    if (steps.sets_wait_time) set_wait_time(m, config);
    return reply_ok;
}

FaxClasses parse_fax_classes(std::string_view line) {
    FaxClasses offered;
    for (char c : line) {
        if (c == '1') offered.class1 = true;
        if (c == '2') offered.class2 = true;
    }
    return offered;
}

int preferred_fax_class(FaxClasses offered) {
    if (offered.class1) return 1;
    if (offered.class2) return 2;
    return 0;
}

ClassChoice choose_fax_class(ModemSession& m, const ClassSteps& steps) {
    const int chosen = preferred_fax_class(query_fax_classes(m));
    if (chosen == 0) {
        std::fputs(steps.none_message, stdout);
        return ClassChoice::none;
    }
    m.fax_class = static_cast<std::int16_t>(chosen);
    std::printf("Class %d fax/modem detected OK\n", chosen);
    if (chosen == 2 && !steps.drives_class2) return ClassChoice::class2_only;
    return set_fax_class(m, steps) ? ClassChoice::ok : ClassChoice::not_set;
}

DialResult dial(ModemSession& m, DialPlan& plan) {
    DialResult result;
    m.abort_enabled = true;
    while (true) {
        modem_send_command(m, plan.command.c_str());
        if (plan.repeat_times > 0) --plan.repeat_times;
        const int reply = wait_for_connection(m, plan.limit_ticks);
        // The device gone or a stop request: no verdict on the line, no
        // redial; the hang-up follows.
        if (serial_call_over(m.port)) {
            result.end = DialEnd::other;
            return result;
        }
        result.end = judge_attempt(reply);
        switch (result.end) {
        case DialEnd::connected:
        case DialEnd::no_dial_tone:
        case DialEnd::other: return result;
        case DialEnd::user_abort: plan.repeat_times = 0; break;
        case DialEnd::busy:
        case DialEnd::no_answer: result.last_line_failure = result.end; break;
        }
        std::fflush(stdout);
        cancel_attempt(m);
        if (plan.repeat_times == 0) {
            std::printf("Hang up.\n");
            wait_ok(m, cancel_wait);
            return result;
        }
        delay(m, redial_pause);
        std::printf("Re-dial\n");
        wait_ok(m, cancel_wait);
    }
}

bool hang_up(ModemSession& m, const HangUpSteps& steps) {
    // Nothing to hang up on a device that is gone or never opened; the
    // driver has said why.
    if (!serial_device_present(m.port)) return false;
    const bool stopping = serial_stop_requested(m.port);
    m.port.heeds_stop = false;  // from here on the modem must be heard
    if (stopping) end_data_mode(m);
    delay(m, steps.first_pause);
    bool confirmed = command_ok(m, "ATH0\r", steps.first_wait);
    if (!confirmed) {
        print_flush(steps.forcing_message);
        serial_set_modem_lines(m.port, 0);
        delay(m, steps.lines_low);
        if (steps.drains_while_low) wait_ok(m, steps.drain_wait);
        serial_set_modem_lines(m.port, 1);
        if (!steps.drains_while_low) wait_ok(m, steps.drain_wait);
        delay(m, steps.lines_up);
        confirmed = command_ok(m, "ATH0\r", steps.second_wait);
    }
    std::printf(confirmed ? "Modem hangs up\n" : "Modem fails to hang up\n");
    std::fflush(stdout);
    return confirmed;
}

void release_modem(ModemSession& m, const ReleaseSteps& steps) {
    if (!serial_device_present(m.port)) return;
    delay(m, steps.before);
    modem_send_command(m, "AT+FCLASS=0\r");
    delay(m, steps.after);
}

}  // namespace kivo

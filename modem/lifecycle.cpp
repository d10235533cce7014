#include "modem/lifecycle.h"

#include <cstdio>

#include "settings/config.h"

namespace kivo {

namespace {

constexpr std::uint16_t drain_ticks = 10;        // what the modem said while the port opened
constexpr std::uint16_t class_query_ticks = 300;  // the OK after "AT+FCLASS=?"
constexpr std::uint16_t set_class_ticks = 400;   // "AT+FCLASS=n"
constexpr std::uint16_t cancel_ticks = 30;       // the OK after a dial attempt was cancelled
constexpr std::uint16_t end_data_ticks = 150;    // a stopped data phase drained, about 1 s

void print_flush(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// "OK" to `command` within `ticks`.
bool command_ok(ModemSession& m, const char* command, std::uint64_t ticks) {
    modem_send_command(m, command);
    return modem_wait_ok(m, ticks) == reply_ok;
}

// The modem's wait for the carrier, from the configured seconds.
void set_wait_time(ModemSession& m, const FaxConfig& config) {
    char command[24];
    std::snprintf(command, sizeof command, "ATX3S7=%d\r", static_cast<int>(config.wait_time));
    if (!command_ok(m, command, 300)) std::printf("Error setting wait for connection time. May still fax.\n");
    delay_10ms(m, 5);
}

FaxClasses query_fax_classes(ModemSession& m) {
    modem_send_command(m, "AT+FCLASS=?\r");
    char line[30];
    modem_read_line(m, line, sizeof line);
    modem_wait_ok(m, class_query_ticks);
    return parse_fax_classes(line);
}

bool set_fax_class(ModemSession& m, const ClassSteps& steps) {
    delay_10ms(m, steps.pause_10ms);
    char command[24];
    std::snprintf(command, sizeof command, "AT+FCLASS=%d\r", static_cast<int>(m.fax_class));
    if (!command_ok(m, command, set_class_ticks)) {
        std::printf("Can't Set class %d fax mode!\n", static_cast<int>(m.fax_class));
        return false;
    }
    std::printf("Modem set to Class %d fax mode\n", static_cast<int>(m.fax_class));
    delay_10ms(m, steps.pause_10ms);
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
    case reply_dialtone: std::printf("No dial tone\n"); return DialEnd::no_dial_tone;
    default: std::printf("Unknown error %d. Hang up.\n", reply); return DialEnd::other;
    }
}

// A lone CR ends the modem's dialling.
void cancel_attempt(ModemSession& m) {
    modem_send_command(m, "\r");
    delay_10ms(m, 150);
    modem_wait_ok(m, cancel_ticks);
}

// A call stopped from outside may have left the modem sending or
// receiving data: DLE ETX ends a transmission, and any character ends a
// reception. In command mode the modem ignores both. Its answer is
// drained, so that the hang-up's own reply is not mistaken.
void end_data_mode(ModemSession& m) {
    modem_send_command(m, "\x10\x03");
    modem_wait_ok(m, end_data_ticks);
}

}  // namespace

constexpr LifecyclePolicy send_lifecycle{
    30,
    {"ATZ0\r", "ATZ\r", 400, 400, 50, true},
    {5, 300, 300, true},
    {true, "Not a Class 1 or 2 fax/modem. Can not fax\n", 5},
    {20, 450, "Modem not hang up in 3 Seconds\nTry to force modem hangup.\n", 200, false, 200, 10, 450},
    {5, 50},
};

constexpr LifecyclePolicy receive_lifecycle{
    50,
    {"ATZ\r", "ATZ0\r", 600, 600, 50, true},
    {6, 500, 600, false},
    {false, "Not a Class 1 or 2 fax/modem. Can not receive fax\n", 4},
    {25, 450, "Modem not hang up properly in 3 Seconds\nTry to force Modem hangup.\n", 100, true, 200, 100, 500},
    {30, 10},
};

// kivocfg only tests the modem: the reset, silently, with no pause before
// the second try (the port search adds its own).
constexpr LifecyclePolicy setup_lifecycle{
    30,
    {"ATZ0\r", "ATZ0\r", 400, 600, 0, false},
    {5, 300, 300, false},
    {false, "", 5},
    {20, 450, "", 200, false, 200, 10, 450},
    {5, 50},
};

bool bring_up_line(ModemSession& m, const LifecyclePolicy& p, int number, std::int16_t line_control,
                   std::int16_t divisor) {
    serial_select_port(m.port, static_cast<std::int16_t>(number), line_control, divisor);
    serial_set_modem_lines(m.port, 0);
    delay_10ms(m, p.lines_low_10ms);
    return serial_open(m.port) == 1;
}

bool reset_modem(ModemSession& m, const ResetSteps& steps) {
    if (steps.prints) print_flush("\nModem reset...");
    modem_wait_ok(m, drain_ticks);
    if (command_ok(m, steps.first, steps.first_ticks)) {
        if (steps.prints) std::printf("OK\n");
        return true;
    }
    if (steps.prints) print_flush("Failed\nReset again...");
    delay_10ms(m, steps.retry_pause_10ms);
    const bool ok = command_ok(m, steps.second, steps.second_ticks);
    if (steps.prints) std::printf("%s\n", ok ? "OK" : "Failed");
    return ok;
}

int initialise_modem(ModemSession& m, const InitSteps& steps, const FaxConfig& config, void (*on_ok)(void*),
                     void* context) {
    delay_10ms(m, steps.first_pause_10ms);
    command_ok(m, "ATE0V1\r", steps.echo_ticks);
    delay_10ms(m, 5);
    modem_send_command(m, config.init_string);
    const int reply = modem_wait_ok(m, steps.init_ticks);
    if (reply != reply_ok) return reply;
    std::printf("Initialization OK\n");
    delay_10ms(m, 5);
    if (on_ok != nullptr) on_ok(context);
    command_ok(m, "ATE0V1\r", steps.echo_ticks);
    delay_10ms(m, 5);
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
            modem_wait_ok(m, cancel_ticks);
            return result;
        }
        delay_10ms(m, 50);
        std::printf("Re-dial\n");
        modem_wait_ok(m, cancel_ticks);
    }
}

bool hang_up(ModemSession& m, const HangUpSteps& steps) {
    // Nothing to hang up on a device that is gone or never opened; the
    // driver has said why.
    if (!serial_device_present(m.port)) return false;
    const bool stopping = serial_stop_requested(m.port);
    m.port.heeds_stop = false;  // from here on the modem must be heard
    if (stopping) end_data_mode(m);
    delay_10ms(m, steps.first_pause_10ms);
    bool confirmed = command_ok(m, "ATH0\r", steps.first_ticks);
    if (!confirmed) {
        print_flush(steps.forcing_message);
        serial_set_modem_lines(m.port, 0);
        delay_10ms(m, steps.lines_low_10ms);
        if (steps.drains_while_low) modem_wait_ok(m, steps.drain_ticks);
        serial_set_modem_lines(m.port, 1);
        if (!steps.drains_while_low) modem_wait_ok(m, steps.drain_ticks);
        delay_10ms(m, steps.lines_up_10ms);
        confirmed = command_ok(m, "ATH0\r", steps.second_ticks);
    }
    std::printf(confirmed ? "Modem hangs up\n" : "Modem fails to hang up\n");
    std::fflush(stdout);
    return confirmed;
}

void release_modem(ModemSession& m, const ReleaseSteps& steps) {
    if (!serial_device_present(m.port)) return;
    delay_10ms(m, steps.before_10ms);
    modem_send_command(m, "AT+FCLASS=0\r");
    delay_10ms(m, steps.after_10ms);
}

}  // namespace kivo

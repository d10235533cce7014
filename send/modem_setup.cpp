#include "send/modem_setup.h"

#include <cstdio>
#include <string>

#include "modem/modem.h"
#include "modem/serial.h"
#include "modem/timer.h"

namespace kivo {

namespace {

// Reply limits in fast ticks (145.65 a second).
constexpr std::uint16_t drain_ticks = 10;        // what the modem said while the port opened
constexpr std::uint16_t reset_ticks = 400;       // ATZ0 / ATZ
constexpr std::uint16_t command_ticks = 300;     // ATE0V1, the init string, ATX3S7=, AT+FCLASS=?
constexpr std::uint16_t set_class_ticks = 400;   // AT+FCLASS=n
constexpr std::uint16_t cancel_ticks = 30;       // the OK after a dial attempt was cancelled
constexpr std::uint16_t hang_up_ticks = 450;     // about 3 s for ATH0
constexpr std::uint16_t lines_up_ticks = 200;    // after the modem lines come back up
constexpr std::uint16_t ticks_per_wait_second = 145;

void flush() { std::fflush(stdout); }

int wait_ok(std::uint16_t ticks) { return modem_wait_reply(2, "OK", ticks); }

// Steps 1 and 2: drain, ATZ0, and a second reset with ATZ when the first
// is not confirmed. Both outcomes of the second go on.
void reset_modem() {
    std::printf("\nModem reset...");
    flush();
    wait_ok(drain_ticks);
    modem_send_command("ATZ0\r");
    if (wait_ok(reset_ticks) == reply_ok) {
        std::printf("OK\n");
        return;
    }
    std::printf("Failed\nReset again...");
    flush();
    delay_10ms(50);
    modem_send_command("ATZ\r");
    std::printf("%s\n", wait_ok(reset_ticks) == reply_ok ? "OK" : "Failed");
}

// Steps 3 to 8: no echo and verbal replies, the init string, and the
// modem's own wait for the carrier. The init string's ReplyCode.
int initialise_modem(const FaxConfig& config, SendCall& call) {
    delay_10ms(5);
    modem_send_command("ATE0V1\r");
    wait_ok(command_ticks);
    delay_10ms(5);
    modem_send_command(config.init_string);
    const int reply = wait_ok(command_ticks);
    if (reply != reply_ok) return reply;
    std::printf("Initialization OK\n");
    delay_10ms(5);
    call.stage = 5;
    modem_send_command("ATE0V1\r");
    wait_ok(command_ticks);
    delay_10ms(5);
    char command[24];
    std::snprintf(command, sizeof command, "ATX3S7=%d\r", static_cast<int>(config.wait_time));
    modem_send_command(command);
    if (wait_ok(command_ticks) != reply_ok) std::printf("Error setting wait for connection time. May still fax.\n");
    delay_10ms(5);
    return reply_ok;
}

// Steps 9 and 10: the classes the modem lists.
FaxClasses query_fax_classes() {
    modem_send_command("AT+FCLASS=?\r");
    char line[30];
    modem_read_line(line, sizeof line);
    wait_ok(command_ticks);
    return parse_fax_classes(line);
}

// Step 12: puts the modem into fax_class.
bool set_fax_class() {
    delay_10ms(5);
    char command[24];
    std::snprintf(command, sizeof command, "AT+FCLASS=%d\r", static_cast<int>(fax_class));
    modem_send_command(command);
    if (wait_ok(set_class_ticks) != reply_ok) {
        std::printf("Can't Set class %d fax mode!\n", static_cast<int>(fax_class));
        return false;
    }
    std::printf("Modem set to Class %d fax mode\n", static_cast<int>(fax_class));
    delay_10ms(5);
    return true;
}

// Step 17: waits for the connection for the whole dial limit. A modem that
// reports the remote ringing ("RINGING", or "RING") is making progress, so
// the wait goes on towards the same end instead of giving up the call.
int wait_for_connection(std::uint16_t limit) {
    const std::uint16_t start = tick_count;
    while (true) {
        const std::uint16_t elapsed = static_cast<std::uint16_t>(tick_count - start);
        if (elapsed >= limit) return reply_timeout;
        const int reply = modem_wait_reply(5, "+FCON", static_cast<std::uint16_t>(limit - elapsed));
        if (reply != reply_ringing) return reply;
    }
}

// Step 18: a lone CR ends the modem's dialling.
void cancel_attempt() {
    modem_send_command("\r");
    delay_10ms(150);
    wait_ok(cancel_ticks);
}

}  // namespace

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

BringUpResult bring_up_modem(SendCall& call) {
    reset_modem();
    const int init_reply = initialise_modem(call.document.config, call);
    if (init_reply != reply_ok) return {BringUp::init_failed, init_reply};

    const int chosen = preferred_fax_class(query_fax_classes());
    if (chosen == 0) {
        std::printf("Not a Class 1 or 2 fax/modem. Can not fax\n");
        return {BringUp::no_fax_class, reply_ok};
    }
    fax_class = static_cast<std::int16_t>(chosen);
    std::printf("Class %d fax/modem detected OK\n", chosen);
    if (!set_fax_class()) return {BringUp::class_not_set, reply_ok};
    return {BringUp::ok, reply_ok};
}

bool dial(SendCall& call) {
    const FaxConfig& config = call.document.config;
    const auto limit = static_cast<std::uint16_t>(config.wait_time * ticks_per_wait_second);
    std::printf("\nDialing %s\n", call.fax_number.c_str());
    call.stage = 4;
    abort_enabled = 1;
    while (true) {
        modem_send_command(call.dial_command.c_str());
        if (call.dial_repeat_times > 0) --call.dial_repeat_times;
        const int reply = wait_for_connection(limit);
        switch (reply) {
        case reply_connect:
        case reply_custom:
            std::printf("Modem connected\n");
            return true;
        case reply_escape:
            std::printf("User abort. ");
            call.dial_repeat_times = 0;
            break;
        case reply_timeout:
            std::printf("Modem Connection time out. ");
            call.stage = 12;
            break;
        case reply_busy:
            std::printf("Phone line busy. ");
            call.stage = 11;
            break;
        case reply_dialtone:
            std::printf("No dial tone\n");
            call.stage = 10;
            return false;
        default:
            std::printf("Unknown error %d. Hang up.\n", reply);
            return false;
        }
        flush();
        cancel_attempt();
        if (call.dial_repeat_times == 0) {
            std::printf("Hang up.\n");
            wait_ok(cancel_ticks);
            return false;
        }
        delay_10ms(50);
        std::printf("Re-dial\n");
        wait_ok(cancel_ticks);
    }
}

bool hang_up() {
    delay_10ms(20);
    modem_send_command("ATH0\r");
    bool confirmed = wait_ok(hang_up_ticks) == reply_ok;
    if (!confirmed) {
        std::printf("Modem not hang up in 3 Seconds\nTry to force modem hangup.\n");
        flush();
        serial_set_modem_lines(0);
        delay_10ms(200);
        serial_set_modem_lines(1);
        wait_ok(lines_up_ticks);
        delay_10ms(10);
        modem_send_command("ATH0\r");
        confirmed = wait_ok(hang_up_ticks) == reply_ok;
    }
    std::printf(confirmed ? "Modem hangs up\n" : "Modem fails to hang up\n");
    return confirmed;
}

void release_modem() {
    delay_10ms(5);
    modem_send_command("AT+FCLASS=0\r");
    delay_10ms(50);
}

}  // namespace kivo

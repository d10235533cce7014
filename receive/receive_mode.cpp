#include "receive/receive_mode.h"

#include <cstdio>
#include <string>

#include "modem/modem.h"
#include "modem/serial.h"
#include "modem/timer.h"
#include "platform/console.h"
#include "platform/wall_clock.h"
#include "receive/class1_receive.h"

namespace kivo {
namespace {

// Waits in ticks.
constexpr std::uint16_t drain_ticks = 10;
constexpr std::uint16_t reset_ticks = 600;
constexpr std::uint16_t echo_off_ticks = 500;
constexpr std::uint16_t init_ticks = 600;
constexpr std::uint16_t class_query_ticks = 300;
constexpr std::uint16_t set_class_ticks = 400;
constexpr std::uint16_t answer_ticks = 7280;  // about 50 s
constexpr std::uint16_t hang_up_ticks = 450;  // about 3 s
constexpr std::uint16_t forced_drain_ticks = 200;
constexpr std::uint16_t forced_hang_up_ticks = 500;

constexpr int local_id_length = 20;

// Where the modem phase goes after a step.
enum class Next { go_on, proceed_to_hang_up, hang_up, release_only };

void print_flush(const char* text) {
    std::printf("%s", text);
    std::fflush(stdout);
}

void open_port(const FaxConfig& cfg) {
    serial_select_port(cfg.comm_port, 3, 6);
    timer_install();
    serial_set_modem_lines(0);
    delay_10ms(50);
    serial_open();
}

Next reset_and_initialise(const FaxConfig& cfg) {
    print_flush("\nModem reset...");
    modem_wait_reply(2, "OK", drain_ticks);
    modem_send_command("ATZ\r");
    if (modem_wait_reply(2, "OK", reset_ticks) == reply_ok) {
        std::printf("OK\n");
    } else {
        print_flush("Failed\nReset again...");
        delay_10ms(50);
        modem_send_command("ATZ0\r");
        std::printf("%s\n", modem_wait_reply(2, "OK", reset_ticks) == reply_ok ? "OK" : "Failed");
    }
    delay_10ms(6);
    modem_send_command("ATE0V1\r");
    modem_wait_reply(2, "OK", echo_off_ticks);
    delay_10ms(5);
    modem_send_command(cfg.init_string);
    const int reply = modem_wait_reply(2, "OK", init_ticks);
    if (reply != reply_ok) {
        std::printf("Can't Initialize! Error %d\n", reply);
        return Next::hang_up;
    }
    std::printf("Initialization OK\n");
    delay_10ms(5);
    modem_send_command("ATE0V1\r");
    modem_wait_reply(2, "OK", echo_off_ticks);
    delay_10ms(5);
    return Next::go_on;
}

Next detect_class() {
    modem_send_command("AT+FCLASS=?\r");
    char line[30];
    modem_read_line(line, sizeof line);
    modem_wait_reply(2, "OK", class_query_ticks);
    bool class1 = false;
    bool class2 = false;
    for (const char* p = line; *p != '\0'; ++p) {
        class1 = class1 || *p == '1';
        class2 = class2 || *p == '2';
    }
    if (class1) {
        std::printf("Class 1 fax/modem detected OK\n");
    } else if (class2) {
        std::printf("Class 2 fax/modem detected OK\n");
        fax_class = 2;
        std::printf("Sorry. Class 2 fax receive not yet implemented.\n");
        return Next::hang_up;
    } else {
        std::printf("Not a Class 1 or 2 fax/modem. Can not receive fax\n");
        return Next::release_only;
    }
    delay_10ms(4);
    modem_send_command("AT+FCLASS=1\r");
    if (modem_wait_reply(2, "OK", set_class_ticks) != reply_ok) {
        std::printf("Can't Set class %d fax mode!\n", 1);
        return Next::proceed_to_hang_up;
    }
    std::printf("Modem set to Class %d fax mode\n", 1);
    delay_10ms(4);
    return Next::go_on;
}

// Waits for Enter. False when the user typed q (or the input ended).
bool wait_for_user() {
    print_flush("\nPress enter key to receive fax! (Use 'q' to abort)");
    while (true) {
        const int key = console_read_key();
        if (key == '\r' || key == '\n') return true;
        if (key == 'q' || key == 'Q' || key == key_end_of_input) {
            print_flush("\r\n");
            return false;
        }
    }
}

Next answer() {
    std::printf("\n\nReceiving Fax\n");
    std::fflush(stdout);
    modem_send_command("ATA\r");
    switch (modem_wait_reply(5, "+FCON", answer_ticks)) {
    case reply_connect:
    case reply_custom: std::printf("Modem connected\n"); return Next::go_on;
    case reply_timeout: std::printf("Modem Connection time out. Hang up.\n"); return Next::hang_up;
    case reply_dialtone: std::printf("No dial tone\n"); return Next::hang_up;
    case reply_busy: print_flush("Phone line busy. "); return Next::hang_up;
    default: std::printf("Unknown error. Hang up.\n"); return Next::hang_up;
    }
}

void hang_up() {
    delay_10ms(25);
    modem_send_command("ATH0\r");
    if (modem_wait_reply(2, "OK", hang_up_ticks) == reply_ok) {
        std::printf("Modem hangs up\n");
    } else {
        print_flush("Modem not hang up properly in 3 Seconds\nTry to force Modem hangup.\n");
        serial_set_modem_lines(0);
        delay_10ms(100);
        modem_wait_reply(2, "OK", forced_drain_ticks);
        serial_set_modem_lines(1);
        delay_10ms(100);
        modem_send_command("ATH0\r");
        std::printf("%s\n", modem_wait_reply(2, "OK", forced_hang_up_ticks) == reply_ok ? "Modem hangs up"
                                                                                          : "Modem fails to hang up");
    }
    std::fflush(stdout);
    delay_10ms(30);
    modem_send_command("AT+FCLASS=0\r");
    delay_10ms(10);
}

void release() {
    timer_remove();
    serial_close();
    std::printf("OK\n");
}

// From the bring-up to the end of the call; returns where the phase ends.
Next modem_phase(ReceiveRun& run, const FaxConfig& cfg, ReceiveBlocks& blocks) {
    Next next = reset_and_initialise(cfg);
    if (next != Next::go_on) return next;
    next = detect_class();
    if (next != Next::go_on) return next;
    ReceiveCall call;
    if (!query_receive_speeds(call)) {
        std::printf("Can not determine modem capability\n");
        return Next::proceed_to_hang_up;
    }
    delay_10ms(4);
    std::string local_id(cfg.phone_number);
    local_id.resize(local_id_length, ' ');
    build_receive_frames(call, local_id);
    if (run.no_delay == 0 && !wait_for_user()) return Next::hang_up;
    next = answer();
    if (next != Next::go_on) return next;
    run.call.start = wall_clock_seconds();
    run.call.answered = true;
    run.page_no = 1;
    const ReceiveEnd end = receive_fax(call, run, blocks);
    run.unwritten_page = call.unwritten_page;
    run.call.remote_id = call.remote_id;
    run.call.data_code = call.speed.data_code;
    return end == ReceiveEnd::orderly ? Next::proceed_to_hang_up : Next::hang_up;
}

}  // namespace

bool receive_mode(ReceiveRun& run, const FaxConfig& cfg, ReceiveBlocks& blocks)
{
    run.last_page = 0;
    run.call = CallFacts{};
    run.call.start = wall_clock_seconds();
    open_port(cfg);
    const Next end = modem_phase(run, cfg, blocks);
    if (end == Next::release_only) {
        release();
        run.call.end = wall_clock_seconds();
        return false;
    }
    if (end == Next::proceed_to_hang_up) std::printf("Proceed to hang up\n");
    hang_up();
    release();
    run.call.end = wall_clock_seconds();
    if (run.last_page == 0) return false;
    std::printf("Decoding fax\n");
    return true;
}

}  // namespace kivo

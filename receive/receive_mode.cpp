#include "receive/receive_mode.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "modem/lifecycle.h"
#include "platform/console.h"
#include "platform/wall_clock.h"
#include "receive/class1_receive.h"
#include "settings/config.h"

namespace kivo {

namespace {

constexpr std::uint16_t answer_ticks = 7280;  // about 50 s

// Where the modem phase goes after a step.
enum class Next { go_on, proceed_to_hang_up, hang_up, release_only };

void print_flush(const char* text) {
    std::printf("%s", text);
    std::fflush(stdout);
}

// Why the set-up failed, in words for the service's status: the init
// string as the file gave it (printable), and how the modem answered it.
std::string init_refused(const FaxConfig& cfg, int reply) {
    std::string init(cfg.init_string, strnlen(cfg.init_string, sizeof cfg.init_string));
    if (!init.empty() && init.back() == '\r') init.pop_back();
    for (char& c : init)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    const std::string answer = reply == reply_error     ? "answers ERROR to"
                               : reply == reply_timeout ? "does not answer"
                                                        : "does not answer OK to";
    return "the modem " + answer + " its set-up (InitString " + init + ")";
}

Next reset_and_initialise(ModemSession& m, const FaxConfig& cfg, std::string& why) {
    reset_modem(m, receive_lifecycle.reset);
    if (serial_call_over(m.port)) return Next::hang_up;
    const int reply = initialise_modem(m, receive_lifecycle.init, cfg);
    if (serial_call_over(m.port)) return Next::hang_up;
    if (reply == reply_ok) return Next::go_on;
    std::printf("Can't Initialize! Error %d\n", reply);
    why = init_refused(cfg, reply);
    return Next::hang_up;
}

Next detect_class(ModemSession& m, std::string& why) {
    switch (choose_fax_class(m, receive_lifecycle.classes)) {
    case ClassChoice::ok: return Next::go_on;
    case ClassChoice::none: why = "the modem names no fax class (AT+FCLASS=?)"; return Next::release_only;
    case ClassChoice::class2_only:
        std::printf("Sorry. Class 2 fax receive not yet implemented.\n");
        why = "the modem offers Class 2 only, which does not receive here";
        return Next::hang_up;
    case ClassChoice::not_set: break;
    }
    why = "the modem does not take Class 1 (AT+FCLASS=1)";
    return Next::proceed_to_hang_up;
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

Next answer(ModemSession& m) {
    std::printf("\n\nReceiving Fax\n");
    std::fflush(stdout);
    modem_send_command(m, "ATA\r");
    const int reply = modem_wait_reply(m, 5, "+FCON", answer_ticks);
    if (serial_call_over(m.port)) return Next::hang_up;
    switch (reply) {
    case reply_connect:
    case reply_custom: std::printf("Modem connected\n"); return Next::go_on;
    case reply_timeout: std::printf("Modem Connection time out. Hang up.\n"); return Next::hang_up;
    case reply_dialtone: std::printf("No dial tone\n"); return Next::hang_up;
    case reply_busy: print_flush("Phone line busy. "); return Next::hang_up;
    default: std::printf("Unknown error. Hang up.\n"); return Next::hang_up;
    }
}

void release(ModemSession& m) {
    serial_close(m.port);
    std::printf("OK\n");
}

// The modem made ready to answer: reset, initialised, in Class 1, its
// receive speeds known and the frames built.
Next prepare(ReceiveCall& call, const FaxConfig& cfg) {
    ModemSession& m = call.modem;
    call.not_ready.clear();
    Next next = reset_and_initialise(m, cfg, call.not_ready);
    if (next != Next::go_on) return next;
    next = detect_class(m, call.not_ready);
    if (next != Next::go_on) return next;
    if (!query_receive_speeds(call)) {
        std::printf("Can not determine modem capability\n");
        call.not_ready = "the modem does not tell its receive speeds (AT+FRM=?)";
        return Next::proceed_to_hang_up;
    }
    delay_10ms(m, 4);
    build_receive_frames(call, station_id(cfg.phone_number));
    return Next::go_on;
}

// From "ATA" to the end of the call.
Next answer_and_receive(ReceiveCall& call, ReceiveRun& run, ReceiveBlocks& blocks) {
    if (serial_call_over(call.modem.port)) return Next::hang_up;
    const Next next = answer(call.modem);
    if (next != Next::go_on) return next;
    run.call.start = wall_clock_seconds();
    run.call.answered = true;
    run.page_no = 1;
    const ReceiveEnd end = receive_fax(call, run, blocks);
    run.unwritten_page = call.unwritten_page;
    run.call.remote_id = call.remote_id;
    run.call.data_code = call.speed.data_code;
    run.call.refused_pages = call.refused_pages;
    if (call.refused_pages > 0)
        std::printf("%d page%s refused with RTN\n", call.refused_pages, call.refused_pages == 1 ? "" : "s");
    return end == ReceiveEnd::orderly ? Next::proceed_to_hang_up : Next::hang_up;
}

// From the bring-up to the end of the call; returns where the phase ends.
Next modem_phase(ModemSession& m, ReceiveRun& run, const FaxConfig& cfg, ReceiveBlocks& blocks) {
    ReceiveCall call(m);
    const Next next = prepare(call, cfg);
    if (next != Next::go_on) return next;
    if (run.no_delay == 0 && !wait_for_user()) return Next::hang_up;
    return answer_and_receive(call, run, blocks);
}

}  // namespace

bool receive_mode(ReceiveRun& run, const FaxConfig& cfg, ReceiveBlocks& blocks) {
    run.last_page = 0;
    run.call = CallFacts{};
    run.call.start = wall_clock_seconds();
    ModemSession m(receive_modem_policy);
    // A port that cannot be opened or is held by another program: its one
    // line has been printed; there is no device to reset or hang up.
    if (!bring_up_line(m, receive_lifecycle, cfg.comm_port)) {
        serial_close(m.port);
        run.call.end = wall_clock_seconds();
        return false;
    }
    Next end = modem_phase(m, run, cfg, blocks);
    // The device gone or a stop request: no closing exchange.
    if (end == Next::proceed_to_hang_up && serial_call_over(m.port)) end = Next::hang_up;
    if (end == Next::release_only) {
        release(m);
        run.call.end = wall_clock_seconds();
        return false;
    }
    if (end == Next::proceed_to_hang_up) std::printf("Proceed to hang up\n");
    hang_up(m, receive_lifecycle.hang_up);
    release_modem(m, receive_lifecycle.release);
    release(m);
    run.call.end = wall_clock_seconds();
    if (run.last_page == 0) return false;
    std::printf("Decoding fax\n");
    return true;
}

bool ready_to_answer(ReceiveCall& call, const FaxConfig& cfg) {
    const Next next = prepare(call, cfg);
    if (next == Next::go_on) return true;
    // A modem that is gone is not asked to hang up.
    if (next != Next::release_only && serial_device_present(call.modem.port))
        hang_up(call.modem, receive_lifecycle.hang_up);
    return false;
}

void answer_call(ReceiveCall& call, ReceiveRun& run, ReceiveBlocks& blocks) {
    run.last_page = 0;
    if (answer_and_receive(call, run, blocks) == Next::proceed_to_hang_up) std::printf("Proceed to hang up\n");
    if (serial_device_present(call.modem.port)) hang_up(call.modem, receive_lifecycle.hang_up);
    // The call's length for the call log, as a single call records it.
    run.call.end = wall_clock_seconds();
}

void release_line(ModemSession& m) {
    if (serial_device_present(m.port)) release_modem(m, receive_lifecycle.release);
    release(m);
}

}  // namespace kivo

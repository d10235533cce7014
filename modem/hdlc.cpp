/*
 * Sends and receives single T.30 control frames through a Class 1 modem, and builds and reads
 * frames and modulation lists. hdlc_send_frame and hdlc_receive_frame keep state across calls in
 * HdlcLink: tx_needs_fth and rx_armed decide whether the next call first issues "AT+FTH=3" or
 * "AT+FRH=3". HdlcPolicy selects each program's replies and pauses. Octets go out through
 * offer_until under a tick deadline and come in through next_octet.
 */
#include "modem/hdlc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "modem/modem.h"
#include "modem/serial.h"
#include "modem/timer.h"
#include "platform/clock.h"

namespace kivo {

namespace {

constexpr std::uint16_t frame_ok_ticks = 300;  // the modem's check verdict after DLE ETX

// The next received octet, or -1 once clock tick `deadline` has passed.
int next_octet(SerialPort& port, std::uint64_t deadline) {
    while (true) {
        const int c = serial_get_byte(port);
        // Values of 256 and above mean no byte was waiting.
        if (c < 256) return c;
        if (clock_now() >= deadline || serial_call_over(port)) return -1;
        serial_idle_until(port, deadline);
    }
}

// Offers an octet, doubling DLE. False when the deadline passed first.
bool offer_data_octet(SerialPort& port, std::uint8_t octet, std::uint64_t deadline) {
    if (!offer_until(port, octet, deadline)) return false;
    // DLE goes out twice; both offers share one deadline.
    return octet != dle || offer_until(port, octet, deadline);
}

bool closing_reply_accepted(const HdlcPolicy& policy, int reply, bool final_frame) {
    // With close_by_finality a final frame must end with "OK" and a non-final one with "CONNECT",
    // the modem still transmitting.
    if (policy.close_by_finality) return reply == (final_frame ? reply_ok : reply_connect);
    return reply == reply_ok || reply == reply_connect;
}

}  // namespace

std::uint8_t hdlc_copy_frame(HdlcFrame& to, const HdlcFrame& from) {
    to = from;
    return to.length > 2 ? to.octets[2] : 0;
}

bool hdlc_is_final(const HdlcFrame& frame) { return frame.length > 1 && (frame.octets[1] & hdlc_final_bit) != 0; }

std::uint8_t hdlc_frame_code(const HdlcFrame& frame) {
    return frame.length > 2 ? bit_reverse_table[frame.octets[2]] : 0;
}

std::uint16_t speed_mask_from_list(const char* list) {
    std::uint16_t mask = 0;
    const char* p = list;
    while (p != nullptr && *p != '\0') {
        const char* q = p;
        while (*q == ' ') ++q;
        bool negative = false;
        // The sign is consumed; a negative item adds no row.
        if (*q == '+' || *q == '-') negative = *q++ == '-';
        long value = 0;
        bool digits = false;
        for (; *q >= '0' && *q <= '9'; ++q) {
            digits = true;
            // The clamp keeps a long digit run from overflowing; such a value matches no row,
            // since codes fit in one octet.
            value = std::min(value * 10 + (*q - '0'), 100000L);  // no code is that long
        }
        // Rows sharing a code are all set: "24,121" sets rows 1, 9 and 10, mask 0x0602.
        if (digits && !negative && value != 0)
            for (int r = 0; r < speed_rows; ++r)
                if (speed_table[r].train_code == value) mask = static_cast<std::uint16_t>(mask | (1u << r));
        p = std::strchr(p, ',');
        if (p != nullptr) ++p;
    }
    return mask;
}

bool query_modem_speeds(ModemSession& m, const char* command, std::uint64_t ok_ticks, std::uint16_t& mask) {
    char line[56];
    modem_send_command(m, command);
    // A call coming in can put its RING ahead of the list (a receiver that
    // took it for the list would offer 2400 bit/s only); a few are passed.
    int rings_passed = 4;
    // Up to four RING lines are read past; the last line read is taken as the list.
    while (modem_read_line(m, line, sizeof line) == 1 && std::strcmp(line, "RING") == 0 && rings_passed-- > 0) {}
    if (modem_wait_ok(m, ok_ticks) != reply_ok) {
        std::printf("error");
        std::fflush(stdout);
        return false;
    }
    mask = speed_mask_from_list(line);
    delay_10ms(m, 15);
    return true;
}

std::string station_id(std::string_view configured) {
    // Padded with blanks or cut: "ABC" becomes "ABC" and 17 blanks.
    std::string id(configured.substr(0, station_id_length));
    id.resize(station_id_length, ' ');
    return id;
}

HdlcFrame hdlc_make_frame(std::initializer_list<std::uint8_t> octets) {
    HdlcFrame f;
    for (std::uint8_t o : octets)
        if (f.length < hdlc_max_octets) f.octets[f.length++] = o;
    return f;
}

HdlcFrame hdlc_id_frame(std::uint8_t control, std::uint8_t fcf, std::string_view id) {
    HdlcFrame f = hdlc_make_frame({hdlc_address, control, fcf});
    const std::string padded = station_id(id);
    // Characters go last first; 3 + 20 octets fit the 40-octet frame.
    for (auto c = padded.rbegin(); c != padded.rend(); ++c) f.octets[f.length++] = static_cast<std::uint8_t>(*c);
    return f;
}

std::string hdlc_frame_identifier(const HdlcFrame& frame) {
    // Reading from index n - 1 down undoes the last-first order; a 25-octet frame gives n = 20,
    // leaving its two check octets out.
    const int n = std::clamp(frame.length - 3, 0, static_cast<int>(station_id_length));
    std::string id;
    for (int i = n - 1; i >= 0; --i) id.push_back(static_cast<char>(frame.octets[3 + i]));
    return id;
}

std::string hdlc_octets_text(const HdlcFrame& frame) {
    std::string text;
    char octet[4];
    for (int i = 0; i < frame.length && i < hdlc_max_octets; ++i) {
        std::snprintf(octet, sizeof octet, " %02x", frame.octets[i]);
        text += octet;
    }
    return text;
}

bool offer_until(SerialPort& port, std::uint8_t octet, std::uint64_t deadline) {
    // Retries at once, without waiting, until the driver takes the octet, the deadline passes or
    // the call ends.
    while (!serial_call_over(port)) {
        if (serial_send_byte(port, octet) == 0) return true;
        if (clock_now() >= deadline) return false;
    }
    return false;
}

bool offer_within_hold_limit(SerialPort& port, std::uint8_t octet) {
    if (serial_call_over(port)) return false;
    // The clock is read only once the modem has refused the octet.
    return serial_send_byte(port, octet) == 0 || offer_until(port, octet, clock_now() + flow_hold_limit_ticks);
}

void hdlc_send_can(SerialPort& port) { offer_until(port, can, clock_now() + flow_hold_limit_ticks); }

int hdlc_send_frame(HdlcLink& link, HdlcFrame& frame, bool final_frame, std::uint16_t timeout) {
    const HdlcPolicy& policy = *link.policy;
    ModemSession& m = *link.modem;
    int reply = reply_timeout;
    if (link.tx_needs_fth) {
        modem_send_command(m, "AT+FTH=3\r");
        reply = modem_wait_reply(m, 7, "CONNECT", timeout);
        if (policy.keeps_last_reply) link.last_frame_reply = reply;
        // A refused command returns before tx_needs_fth changes, so the next send issues
        // "AT+FTH=3" again.
        if (!(reply == reply_connect || (policy.fth_accepts_ok && reply == reply_ok))) return 0;
        delay_10ms(m, policy.fth_pause_10ms);
    } else if (policy.keeps_last_reply) {
        link.last_frame_reply = 0;
    }
    // After a non-final frame the modem keeps transmitting, so the next send starts straight with
    // its octets.
    link.tx_needs_fth = final_frame;
    if (frame.length > 1) {
        if (final_frame)
            frame.octets[1] = static_cast<std::uint8_t>(frame.octets[1] | hdlc_final_bit);
        else
            frame.octets[1] = static_cast<std::uint8_t>(frame.octets[1] & ~hdlc_final_bit);
    }

    // The deadline starts afresh, so `timeout` bounds the "CONNECT" wait and the octets
    // separately.
    const std::uint64_t deadline = clock_now() + timeout;
    const int n = std::clamp<int>(frame.length, 0, hdlc_max_octets);
    bool sent = true;
    for (int i = 0; i < n && sent; ++i) sent = offer_data_octet(m.port, frame.octets[i], deadline);
    // DLE ETX ends the frame and is not doubled.
    sent = sent && offer_until(m.port, dle, deadline) && offer_until(m.port, etx, deadline);
    if (!sent) return 0;

    // The closing wait uses the policy's close_ticks, not `timeout`.
    reply = modem_wait_reply(m, 2, "OK", policy.close_ticks);
    if (policy.keeps_last_reply) link.last_frame_reply = reply;
    return closing_reply_accepted(policy, reply, final_frame) ? 1 : 0;
}

int hdlc_receive_frame(HdlcLink& link, HdlcFrame& frame, std::uint16_t timeout) {
    ModemSession& m = *link.modem;
    link.rx_bad_check = false;
    if (link.rx_armed) {
        link.rx_armed = false;
    } else {
        modem_send_command(m, "AT+FRH=3\r");
        const int reply = modem_wait_reply(m, 7, "CONNECT", timeout);
        if (reply != reply_connect && reply != reply_ok) {
            // CAN ends the modem's receive state when no connection came.
            hdlc_send_can(m.port);
            return 0;
        }
    }

    const std::uint64_t deadline = clock_now() + timeout;
    frame.length = 0;
    // Whatever precedes the address octet (the rest of the "CONNECT" line)
    // is skipped.
    int c;
    do {
        c = next_octet(m.port, deadline);
    } while (c >= 0 && c != hdlc_address);

    while (c >= 0) {
        frame.octets[frame.length++] = static_cast<std::uint8_t>(c);
        if (link.policy->echo_per_octet) std::fputs(" \b", stdout);
        // At 40 octets the frame stops without waiting for DLE ETX; the check reply is still
        // awaited.
        if (frame.length == hdlc_max_octets) break;
        c = next_octet(m.port, deadline);
        // DLE DLE stores one DLE; DLE and another byte stores that byte; -1 after a DLE ends the
        // loop.
        if (c == dle) {
            c = next_octet(m.port, deadline);
            if (c == etx) break;
        }
    }
    if (c < 0) {
        hdlc_send_can(m.port);
        return 0;
    }
    if (modem_wait_reply(m, 2, "OK", frame_ok_ticks) == reply_ok) return 1;
    // The octets stay in `frame` although 0 is returned.
    link.rx_bad_check = true;
    return 0;
}

}  // namespace kivo

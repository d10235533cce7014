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
int next_octet(std::uint64_t deadline) {
    while (true) {
        const int c = serial_get_byte();
        if (c < 256) return c;
        if (clock_now() >= deadline) return -1;
        serial_idle_until(deadline);
    }
}

// Offers an octet, doubling DLE. False when the deadline passed first.
bool offer_data_octet(std::uint8_t octet, std::uint64_t deadline) {
    if (!offer_until(octet, deadline)) return false;
    return octet != dle || offer_until(octet, deadline);
}

bool closing_reply_accepted(const HdlcPolicy& policy, int reply, bool final_frame) {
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
        if (*q == '+' || *q == '-') negative = *q++ == '-';
        long value = 0;
        bool digits = false;
        for (; *q >= '0' && *q <= '9'; ++q) {
            digits = true;
            value = std::min(value * 10 + (*q - '0'), 100000L);  // no code is that long
        }
        if (digits && !negative && value != 0)
            for (int r = 0; r < speed_rows; ++r)
                if (speed_table[r].train_code == value) mask = static_cast<std::uint16_t>(mask | (1u << r));
        p = std::strchr(p, ',');
        if (p != nullptr) ++p;
    }
    return mask;
}

bool offer_until(std::uint8_t octet, std::uint64_t deadline) {
    while (serial_send_byte(octet) != 0)
        if (clock_now() >= deadline) return false;
    return true;
}

bool offer_within_hold_limit(std::uint8_t octet) {
    // The clock is read only once the modem has refused the octet.
    return serial_send_byte(octet) == 0 || offer_until(octet, clock_now() + flow_hold_limit_ticks);
}

void hdlc_send_can() { offer_until(can, clock_now() + flow_hold_limit_ticks); }

int hdlc_send_frame(HdlcLink& link, HdlcFrame& frame, bool final_frame, std::uint16_t timeout) {
    const HdlcPolicy& policy = *link.policy;
    int reply = reply_timeout;
    if (link.tx_needs_fth) {
        modem_send_command("AT+FTH=3\r");
        reply = modem_wait_reply(7, "CONNECT", timeout);
        if (policy.keeps_last_reply) link.last_frame_reply = reply;
        if (!(reply == reply_connect || (policy.fth_accepts_ok && reply == reply_ok))) return 0;
        delay_10ms(policy.fth_pause_10ms);
    } else if (policy.keeps_last_reply) {
        link.last_frame_reply = 0;
    }
    link.tx_needs_fth = final_frame;
    if (frame.length > 1) {
        if (final_frame)
            frame.octets[1] = static_cast<std::uint8_t>(frame.octets[1] | hdlc_final_bit);
        else
            frame.octets[1] = static_cast<std::uint8_t>(frame.octets[1] & ~hdlc_final_bit);
    }

    const std::uint64_t deadline = clock_now() + timeout;
    const int n = std::clamp<int>(frame.length, 0, hdlc_max_octets);
    bool sent = true;
    for (int i = 0; i < n && sent; ++i) sent = offer_data_octet(frame.octets[i], deadline);
    sent = sent && offer_until(dle, deadline) && offer_until(etx, deadline);
    if (!sent) return 0;

    reply = modem_wait_reply(2, "OK", policy.close_ticks);
    if (policy.keeps_last_reply) link.last_frame_reply = reply;
    return closing_reply_accepted(policy, reply, final_frame) ? 1 : 0;
}

int hdlc_receive_frame(HdlcLink& link, HdlcFrame& frame, std::uint16_t timeout) {
    if (link.rx_armed) {
        link.rx_armed = false;
    } else {
        modem_send_command("AT+FRH=3\r");
        const int reply = modem_wait_reply(7, "CONNECT", timeout);
        if (reply != reply_connect && reply != reply_ok) {
            hdlc_send_can();
            return 0;
        }
    }

    const std::uint64_t deadline = clock_now() + timeout;
    frame.length = 0;
    // Whatever precedes the address octet (the rest of the "CONNECT" line)
    // is skipped.
    int c;
    do {
        c = next_octet(deadline);
    } while (c >= 0 && c != hdlc_address);

    while (c >= 0) {
        frame.octets[frame.length++] = static_cast<std::uint8_t>(c);
        if (link.policy->echo_per_octet) std::fputs(" \b", stdout);
        if (frame.length == hdlc_max_octets) break;
        c = next_octet(deadline);
        if (c == dle) {
            c = next_octet(deadline);
            if (c == etx) break;
        }
    }
    if (c < 0) {
        hdlc_send_can();
        return 0;
    }
    return modem_wait_reply(2, "OK", frame_ok_ticks) == reply_ok ? 1 : 0;
}

}  // namespace kivo

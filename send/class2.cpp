#include "send/class2.h"

#include <cstdio>

#include "modem/hdlc.h"
#include "modem/modem.h"
#include "modem/serial.h"
#include "send/send_console.h"
#include "document/input_files.h"
#include "send/page_data.h"

namespace kivo {

namespace {

// Waits on the modem, in fast ticks.
constexpr std::uint16_t caps_ok_ticks = 600;
constexpr std::uint16_t session_ok_ticks = 300;
constexpr std::uint16_t local_id_ok_ticks = 600;
constexpr std::uint16_t reports_ticks = 1350;  // each wait among the remote's reports
constexpr std::uint16_t fdcs_ticks = 3000;     // "AT+FDT" to "+FDCS:": the modem's phase B
constexpr std::uint16_t first_connect_ticks = 1800;
constexpr std::uint16_t next_connect_ticks = 900;  // the next page, no new training
constexpr std::uint16_t retrain_connect_ticks = 2000;
constexpr std::uint16_t page_ok_ticks = 1000;  // the modem confirms the page data
constexpr std::uint16_t fpts_ticks = 2000;     // "AT+FET=" to the receiver's verdict
constexpr std::uint16_t fpts_ok_ticks = 1000;
constexpr std::uint16_t end_ticks = 1000;  // each of "+FHNG:" and "OK" at the end

// Line buffers (with the terminating zero) and the identifier shown.
constexpr std::size_t caps_line_size = 56;
constexpr std::size_t report_line_size = 30;
constexpr std::size_t remote_id_shown = station_id_length;

// Minimum scan time per line in ms, by ST.
constexpr int scan_time_table[8] = {0, 5, 10, 10, 20, 20, 40, 40};

// The receiver's verdict on a page ("+FPTS:").
enum PageResult {
    partial_page_error = 0,
    page_good = 1,
    page_bad_retrain = 2,
    page_good_retrain = 3,
};

struct HangupCode {
    int code;
    const char* meaning;
};

// The modem's hang-up codes (T.32 / Class 2), grouped by the phase of the
// call in which the modem gave up.
constexpr HangupCode hangup_codes[] = {
    {0, "normal end of the call"},
    {1, "ring detected, no fax handshake"},
    {2, "call aborted by the program"},
    {3, "no loop current"},
    {4, "ringback, no answer"},
    {5, "answered without a fax tone"},
    {10, "call set-up failed"},
    {11, "no answer from a fax machine"},
    {20, "negotiation failed"},
    {21, "remote cannot receive"},
    {22, "command error during negotiation"},
    {23, "invalid command during negotiation"},
    {24, "response error during negotiation"},
    {25, "parameters sent three times without a response"},
    {26, "remote capabilities repeated, parameters not recognised"},
    {27, "training failed at the lowest speed"},
    {28, "invalid response during negotiation"},
    {40, "page transmission failed"},
    {41, "page image format error"},
    {42, "page image conversion error"},
    {43, "page data ran short (underflow)"},
    {44, "unrecognised data command"},
    {45, "page line length wrong"},
    {46, "page length wrong"},
    {47, "wrong compression"},
    {50, "post-page exchange failed"},
    {51, "response error after the page"},
    {52, "no response to the multi-page signal"},
    {53, "invalid response to the multi-page signal"},
    {54, "no response to the end-of-procedure signal"},
    {55, "invalid response to the end-of-procedure signal"},
    {56, "no response to the end-of-message signal"},
    {57, "invalid response to the end-of-message signal"},
    {58, "cannot continue after a procedure interrupt"},
    {70, "receive negotiation failed"},
    {71, "response error while receiving"},
    {72, "command error while receiving"},
    {73, "expected page not received"},
    {74, "no command after the end of a message"},
    {90, "page reception failed"},
    {91, "no end-of-line for 5 seconds"},
    {92, "bad frame while receiving"},
    {93, "receive buffer overflow"},
    {94, "bad frame or check while receiving"},
    {100, "post-page exchange failed while receiving"},
    {101, "invalid response while receiving"},
    {102, "invalid command while receiving"},
    {103, "cannot continue after a procedure interrupt while receiving"},
};

int digit_value(char c) { return c >= '0' && c <= '9' ? c - '0' : -1; }

// The page result: the first digit of the report's line. A line without
// one gives no verdict; the page counts as bad, so that it goes again
// rather than being taken as delivered.
int page_result(const char* line) {
    for (const char* p = line; *p != '\0'; ++p)
        if (digit_value(*p) >= 0) return digit_value(*p);
    return page_bad_retrain;
}

// The number at the start of a "+FHNG:" line (blanks skipped), or -1.
int hangup_code(const char* line) {
    const char* p = line;
    while (*p == ' ') ++p;
    if (digit_value(*p) < 0) return -1;
    int code = 0;
    for (int n = 0; n < 3 && digit_value(*p) >= 0; ++n, ++p) code = code * 10 + digit_value(*p);
    return code;
}

// Reads the code after a "+FHNG:" the matcher just found and says why the
// modem ended the call. At the expected end of a call (`always` false) a
// normal end is not worth a line.
void report_hangup(ModemSession& m, bool always) {
    char line[report_line_size];
    modem_read_line(m, line, sizeof line);
    const int code = hangup_code(line);
    if (!always && code <= 0) return;
    if (code < 0)
        std::printf("The modem ended the call (no hang-up code)\n");
    else
        std::printf("The modem ended the call: +FHNG:%d, %s\n", code, class2_hangup_meaning(code));
    std::fflush(stdout);
}

// After a wait that did not give what the step expected: a "+FHNG:"
// report is read and explained.
void note_hangup(ModemSession& m, int reply) {
    if (reply == reply_info_4) report_hangup(m, true);
}

void print_flushed(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// One call's transmission, from the remote's reports to the verdict on
// the last page. Each step returns whether the call goes on.
class Class2Transmitter {
public:
    Class2Transmitter(Class2Call& c2, SendCall& call) : c2_(c2), call_(call) {}
    Class2Transmitter(const Class2Transmitter&) = delete;
    Class2Transmitter& operator=(const Class2Transmitter&) = delete;

    void run() {
        ModemSession& m = call_.modem;
        if (!collect_reports()) return;
        std::printf("Connected to remote FAX %s\n", printable_remote_text(call_.remote_id).c_str());
        std::fflush(stdout);
        delay_10ms(m, 2);
        call_.stage = SendStage::no_page_confirmed;
        if (!negotiate()) return;
        while (send_page() && end_page()) {}
    }

private:
    bool more_pages() const { return call_.page_no < call_.page_total; }

    // The remote's capabilities and identifier, up to the modem's "OK".
    bool collect_reports() {
        ModemSession& m = call_.modem;
        while (true) {
            const int reply = modem_wait_reply(m, 2, "OK", reports_ticks);
            switch (reply) {
            case reply_ok: return true;
            case reply_info_1:  // "+FDIS:"
            case reply_info_3:  // "+FNSF:"
                continue;
            case reply_info_2:  // "+FCSI:"
                read_remote_id();
                continue;
            case reply_info_4:  // "+FHNG:"
                report_hangup(call_.modem, true);
                return false;
            default:
                std::printf("Unknown error %d\n", reply);
                std::fflush(stdout);
                return false;
            }
        }
    }

    void read_remote_id() {
        ModemSession& m = call_.modem;
        char line[report_line_size];
        modem_read_line(m, line, sizeof line);
        call_.remote_id.assign(line);
        if (call_.remote_id.size() > remote_id_shown) call_.remote_id.resize(remote_id_shown);
    }

    // "AT+FDT" for the first page: the modem negotiates and reports the
    // session, which sets the minimum line length for every page.
    bool negotiate() {
        ModemSession& m = call_.modem;
        modem_send_command(m, "AT+FDT\r");
        print_flushed("Negotiation...");
        const int reply = modem_wait_reply(m, 6, "+FDCS:", fdcs_ticks);
        if (reply != reply_custom) {
            print_flushed("Error\n");
            note_hangup(call_.modem, reply);
            return false;
        }
        print_flushed("OK\n");
        char line[report_line_size];
        modem_read_line(m, line, sizeof line);
        c2_.session = parse_class2_params(line);
        // The page data follows the coding the modem agreed on.
        const Coding coding = class2_coding(c2_.session);
        const bool fine = c2_.session.max[Class2Params::vr] == 1;
        call_.wire =
            WireCoding{coding, coding == Coding::mr ? mr_k_factor(fine) : 1, class2_min_line_bits(c2_.session)};
        call_.bit_rate = class2_bit_rate(c2_.session);
        call_.error_correction = c2_.session.max[Class2Params::ec] != 0;
        tell_phase(call_, SendPhase::training);
        if (!wait_connect(first_connect_ticks)) {
            // No page data went at the rate: the call log tells none.
            call_.bit_rate = 0;
            return false;
        }
        std::printf("CONNECT at %d bps\n", call_.bit_rate);
        std::fflush(stdout);
        return true;
    }

    // Flow control on, then the modem's CONNECT for the page data. Flow
    // control goes off again when no CONNECT came, so that the hang-up
    // commands are never held by an XOFF meant for page data.
    bool wait_connect(std::uint16_t limit) {
        ModemSession& m = call_.modem;
        serial_flow_on(m.port);
        const int reply = modem_wait_reply(m, 7, "CONNECT", limit);
        if (reply == reply_connect) return true;
        serial_flow_off(m.port);
        note_hangup(call_.modem, reply);
        return false;
    }

    bool start_page(std::uint16_t connect_limit) {
        ModemSession& m = call_.modem;
        modem_send_command(m, "AT+FDT\r");
        return wait_connect(connect_limit);
    }

    // The page data, then the modem's confirmation of it.
    bool send_page() {
        ModemSession& m = call_.modem;
        tell_phase(call_, SendPhase::page);
        if (!send_page_data(call_)) {
            // The modem held the page back past the hold limit: the page is
            // cut short and its end never reached the modem, so no verdict
            // can be asked for.
            print_newline();
            print_flushed("Transmission ERROR\n");
            return false;
        }
        const int reply = modem_wait_reply(m, 2, "OK", page_ok_ticks);
        if (reply == reply_ok) {
            print_newline();
        } else {
            print_flushed("Error 0\n");
            if (reply == reply_info_4) {
                report_hangup(call_.modem, true);
                return false;
            }
        }
        delay_10ms(m, 1);
        return true;
    }

    // "AT+FET=" and the receiver's verdict. True when the next page (or
    // the same one again) has been started and its CONNECT came.
    bool end_page() {
        ModemSession& m = call_.modem;
        const bool more = more_pages();
        modem_send_command(m, more ? "AT+FET=0\r" : "AT+FET=2\r");
        int reply = modem_wait_reply(m, 6, "+FPTS:", fpts_ticks);
        if (reply != reply_custom) {
            if (more)
                std::printf("Error 1 (%d)\n", reply);
            else
                std::printf("Error 1\n");
            std::fflush(stdout);
            note_hangup(call_.modem, reply);
            return false;
        }
        char line[report_line_size];
        modem_read_line(m, line, sizeof line);
        const int result = page_result(line);
        return more ? verdict_on_page(result) : verdict_on_last_page(result);
    }

    bool verdict_on_page(int result) {
        if (!wait_report_ok()) return false;
        switch (result) {
        case page_good_retrain: print_flushed("Retrain\n"); return next_page(retrain_connect_ticks);
        case page_good: return next_page(next_connect_ticks);
        case partial_page_error:
        case page_bad_retrain:
            print_flushed(result == partial_page_error ? "Partial page error\n" : "Page bad. Retrain\n");
            return send_again();
        default: unknown_result(result); return false;
        }
    }

    bool verdict_on_last_page(int result) {
        switch (result) {
        case partial_page_error:
        case page_bad_retrain:
            print_flushed("Page Error\n");
            if (call_.page_retries <= 0) {
                wait_for_hangup();
                return false;
            }
            // The modem ends the verdict with "OK"; read it here, or the
            // wait for the CONNECT of the page sent again would take it.
            return wait_report_ok() && send_again();
        case page_good:
        case page_good_retrain:
            print_flushed("Transmission OK\n");
            page_confirmed();
            call_.stage = SendStage::complete;
            wait_for_hangup();
            return false;
        default: unknown_result(result); return false;
        }
    }

    bool wait_report_ok() {
        ModemSession& m = call_.modem;
        const int reply = modem_wait_reply(m, 2, "OK", fpts_ok_ticks);
        if (reply == reply_ok) return true;
        std::printf("Error 2 (%d)\n", reply);
        std::fflush(stdout);
        note_hangup(call_.modem, reply);
        return false;
    }

    // A verdict outside 0..3 is no confirmation: the call ends with the
    // status it had.
    void unknown_result(int result) {
        std::printf("Unknown page result %d\n", result);
        std::fflush(stdout);
    }

    // A page the far end took (a good verdict): whoever follows the call
    // hears of it first.
    void page_confirmed() {
        if (call_.on_page_confirmed) call_.on_page_confirmed(call_.page_no);
    }

    bool next_page(std::uint16_t connect_limit) {
        page_confirmed();
        ++call_.page_no;
        call_.stage = SendStage::some_pages_sent;
        // A page that cannot be loaded ends the call: the store still holds
        // the page just confirmed, which must not go out a second time.
        if (!load_next_page(call_.document)) return false;
        return start_page(connect_limit);
    }

    // The same page once more, while the call's re-sends last.
    bool send_again() {
        if (call_.page_retries <= 0) return false;
        --call_.page_retries;
        return start_page(retrain_connect_ticks);
    }

    // The end of the document: the modem's hang-up report, then its "OK".
    void wait_for_hangup() {
        ModemSession& m = call_.modem;
        if (modem_wait_reply(m, 6, "+FHNG:", end_ticks) == reply_custom) report_hangup(call_.modem, false);
        modem_wait_reply(m, 2, "OK", end_ticks);
    }

    Class2Call& c2_;
    SendCall& call_;
};

}  // namespace

Class2Params parse_class2_params(std::string_view text) {
    Class2Params p;
    int index = 0;
    int depth = 0;
    int last = 0;
    const auto add = [&](int value) { p.allowed[index] = static_cast<std::uint16_t>(p.allowed[index] | 1u << value); };
    for (std::size_t i = 0; i < text.size() && index < Class2Params::count; ++i) {
        const char c = text[i];
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
        } else if (digit_value(c) >= 0) {
            last = digit_value(c);
            add(last);
        } else if (c == '-') {
            while (i + 1 < text.size() && digit_value(text[i + 1]) < 0) ++i;
            if (i + 1 >= text.size()) break;
            const int high = digit_value(text[++i]);
            const int step = high >= last ? 1 : -1;
            for (int v = last; v != high;) {
                v += step;
                add(v);
            }
            last = high;
        } else if (c == ',' && depth == 0) {
            ++index;
        }
    }
    for (int k = 0; k < Class2Params::count; ++k)
        for (int v = 15; v >= 0; --v)
            if ((p.allowed[k] & 1u << v) != 0) {
                p.max[k] = static_cast<std::uint16_t>(v);
                break;
            }
    return p;
}

int class2_scan_time_ms(int st) { return st >= 0 && st < 8 ? scan_time_table[st] : 0; }

int class2_min_line_bits(const Class2Params& p) {
    return min_line_bits_for(class2_bit_rate(p), class2_scan_time_ms(p.max[Class2Params::st]));
}

int class2_bit_rate(const Class2Params& p) { return (p.max[Class2Params::br] + 1) * 2400; }

int class2_error_correction(const Class2Params& caps, bool ecm) {
    if (!ecm) return 0;
    for (const int ec : {2, 1})
        if ((caps.allowed[Class2Params::ec] & 1u << ec) != 0) return ec;
    return 0;
}

Coding class2_coding(const Class2Params& session) {
    switch (session.max[Class2Params::df]) {
    case 3: return Coding::t6;
    case 1: return Coding::mr;
    default: return Coding::mh;
    }
}

std::string class2_session_command(const Class2Params& caps, bool fine, bool two_d, bool ecm) {
    const int ec = class2_error_correction(caps, ecm);
    const unsigned offered = caps.allowed[Class2Params::df];
    // T.6 coding goes only with error correction: a line error would
    // spoil the rest of the page.
    const int df = !two_d ? 0 : ec != 0 && (offered & 8u) != 0 ? 3 : (offered & 2u) != 0 ? 1 : 0;
    char text[40];
    std::snprintf(text, sizeof text, "AT+FDCC=%d,%d,%d,%d,%d,%d,%d,%d\r", fine ? 1 : 0, caps.max[Class2Params::br], 0,
                  0, df, ec, 0, 0);
    return text;
}

std::string class2_local_id_command(std::string_view local_id) {
    std::string id = station_id(local_id);
    for (char& c : id)
        if ((static_cast<unsigned char>(c) & 0x60) == 0) c = ' ';
    return "AT+FLID=\"" + id + "\"\r";
}

const char* class2_hangup_meaning(int code) {
    for (const HangupCode& h : hangup_codes)
        if (h.code == code) return h.meaning;
    return "unknown hang-up code";
}

bool query_class2_caps(Class2Call& c2, SendCall& call) {
    ModemSession& m = call.modem;
    modem_send_command(m, "AT+FDCC=?\r");
    char line[caps_line_size];
    modem_read_line(m, line, sizeof line);
    if (modem_wait_reply(m, 2, "OK", caps_ok_ticks) != reply_ok) {
        print_flushed("Error set +FDCC\n");
        return false;
    }
    c2.caps = parse_class2_params(line);
    call.wire = WireCoding{Coding::mh, 1, class2_min_line_bits(c2.caps)};
    c2.two_d = !call.one_dimensional_only;
    c2.ecm = !call.no_ecm;
    delay_10ms(m, 15);
    return true;
}

void set_class2_session(ModemSession& m, const Class2Call& c2, bool fine) {
    modem_send_command(m, class2_session_command(c2.caps, fine, c2.two_d, c2.ecm).c_str());
    if (modem_wait_reply(m, 2, "OK", session_ok_ticks) != reply_ok) print_flushed("\nSet DCC error\n");
}

void set_class2_local_id(const SendCall& call) {
    ModemSession& m = call.modem;
    modem_send_command(m, class2_local_id_command(call.local_id).c_str());
    if (modem_wait_reply(m, 2, "OK", local_id_ok_ticks) != reply_ok) print_flushed("LID can not set.\n");
    delay_10ms(m, 5);
}

CallEnd class2_send_fax(Class2Call& c2, SendCall& call) {
    Class2Transmitter{c2, call}.run();
    return CallEnd::orderly;
}

}  // namespace kivo

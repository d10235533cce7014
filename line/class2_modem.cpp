#include "line/class2_modem.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <utility>

#include <spandsp.h>

#include "coding/page_geometry.h"
#include "line/log.h"
#include "line/station.h"

namespace kivo::line {

namespace {

constexpr uint8_t dle = 0x10;
constexpr uint8_t etx = 0x03;
constexpr uint8_t xon = 0x11;
constexpr uint8_t xoff = 0x13;
// The page buffer: the program is held above the high mark and released
// below the low one, as a modem with software flow control does.
constexpr std::size_t buffer_size = 4096;
constexpr std::size_t high_mark = 3072;
constexpr std::size_t low_mark = 1024;

constexpr int df = 4;  // data format: 0 MH, 1 MR, 2 uncompressed (not taken), 3 T.6
constexpr int ec = 5;  // error correction: 0 none, 1 frames of 64 octets, 2 of 256
constexpr int df_uncompressed = 2;
constexpr int df_t6 = 3;
// Highest value each parameter may take in +FDCC= / +FDIS=.
constexpr int param_max[8] = {1, 5, 2, 2, 3, 2, 0, 7};
// The modem's own capabilities. The far end's are narrower (far_caps).
const char* const caps_list = "(0,1),(0-5),(0-2),(0-2),(0,1,3),(0-2),(0),(0-7)";

// A page with more bad rows than one in twenty is judged bad.
constexpr int bad_row_ratio = 20;

std::string upper(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string params_text(const Class2Params& p) {
    char text[64];
    std::snprintf(text, sizeof text, "%d,%d,%d,%d,%d,%d,%d,%d", p.value[0], p.value[1], p.value[2], p.value[3],
                  p.value[4], p.value[5], p.value[6], p.value[7]);
    return text;
}

}  // namespace

Class2Modem::Class2Modem(Class2Options options, Output output)
    : options_(std::move(options)), output_(std::move(output)) {}

Class2Modem::~Class2Modem() { finish(); }

void Class2Modem::reset() {
    // A page cut off by the hang-up is kept as far as it came.
    if (receiving_page_ && decoder_ != nullptr) t4_rx_end_page(decoder_);
    echo_ = verbose_ = true;
    fclass_ = 0;
    s7_ = 50;
    line_.clear();
    dcc_ = requested_ = Class2Params{};
    in_call_ = negotiated_ = page_pending_ = receiving_page_ = dle_ = held_ = false;
    page_data_.clear();
    pending_ = Pending::none;
}

void Class2Modem::finish() {
    if (decoder_ != nullptr) {
        t4_rx_free(decoder_);
        decoder_ = nullptr;
    }
}

void Class2Modem::reply(const std::string& text) { output_("\r\n" + text + "\r\n"); }

void Class2Modem::final_reply(int numeric, const char* text) {
    if (verbose_) {
        reply(text);
    } else {
        output_(std::to_string(numeric) + "\r");
    }
    log_line(log_modem, "class 2 -> %s", text);
}

void Class2Modem::input(uint8_t byte) {
    if (receiving_page_) {
        page_data_.push_back(byte);
        if (!held_ && page_data_.size() > high_mark) {
            held_ = true;
            output_(std::string(1, static_cast<char>(xoff)));
        }
        return;
    }
    if (pending_ != Pending::none) {
        // A character typed while the call is being placed abandons it.
        pending_ = Pending::none;
        final_reply(3, "NO CARRIER");
        return;
    }
    if (echo_) output_(std::string(1, static_cast<char>(byte)));
    if (byte == '\r') {
        std::string line = line_;
        line_.clear();
        command(line);
    } else if (byte != '\n' && line_.size() < 256) {
        line_ += static_cast<char>(byte);
    }
}

bool Class2Modem::accepts_input() const { return !receiving_page_ || page_data_.size() < buffer_size; }

// Puts one block's worth of page data on the line.
void Class2Modem::send_page_data() {
    int budget = std::max(1, result_.bit_rate / 8 * block_ms / 1000);
    for (; budget > 0 && receiving_page_ && !page_data_.empty(); --budget) {
        uint8_t byte = page_data_.front();
        page_data_.pop_front();
        page_byte(byte);
    }
    if (held_ && (page_data_.size() < low_mark || !receiving_page_)) {
        held_ = false;
        output_(std::string(1, static_cast<char>(xon)));
    }
    if (!receiving_page_ && !page_data_.empty()) {
        // Typed after the end of the page: commands.
        std::deque<uint8_t> rest;
        rest.swap(page_data_);
        for (uint8_t byte : rest) input(byte);
    }
}

void Class2Modem::tick() {
    send_page_data();
    if (pending_ == Pending::none || --pending_blocks_ > 0) return;
    Pending what = pending_;
    pending_ = Pending::none;
    switch (what) {
    case Pending::busy:
        result_.result = "busy";
        final_reply(7, "BUSY");
        break;
    case Pending::no_dialtone:
        result_.result = "no-dialtone";
        final_reply(6, "NO DIALTONE");
        break;
    case Pending::no_carrier:
        result_.result = "no-answer";
        final_reply(3, "NO CARRIER");
        break;
    case Pending::none: break;
    }
}

// One extended command (+F...): its name, the form (nothing, "=", "?" or
// "=?") and the value after "=".
struct ExtendedCommand {
    std::string name;
    std::string op;
    std::string value;
};

namespace {

// The extended command after the "+" at body[i], up to a ";" outside quotes.
ExtendedCommand read_extended(const std::string& body, std::size_t& i) {
    ExtendedCommand c;
    std::size_t start = i;
    while (i < body.size() && std::isalnum(static_cast<unsigned char>(body[i]))) ++i;
    c.name = upper(body.substr(start, i - start));
    if (i < body.size() && body[i] == '=') c.op += body[i++];
    if (i < body.size() && body[i] == '?') c.op += body[i++];
    bool quoted = false;
    while (i < body.size() && (quoted || body[i] != ';')) {
        if (body[i] == '"') quoted = !quoted;
        c.value += body[i++];
    }
    return c;
}

// The number after a basic command's letter: digits, up to four of them.
int read_number(const std::string& body, std::size_t& i) {
    int n = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i])) && n < 1000)
        n = n * 10 + (body[i++] - '0');
    return n;
}

char upper_at(const std::string& body, std::size_t i) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(body[i])));
}

}  // namespace

// The AT commands, one row each. A friend of the modem: each handler
// works on its state.
struct Class2Commands {
    using Step = Class2Modem::Step;
    // A basic command: its letter, and what it does with its number.
    using Basic = Step (*)(Class2Modem& m, int n);
    static const std::pair<char, Basic> basic[];
    static const std::string ignored;
    // One row per command. A parameter has its range (the reply to =?),
    // its value (to ?) and its setting (=, false refusing the value); an
    // action runs whatever the form; an information row answers ? with
    // its text. A row with none of these is a command this modem takes
    // whose setting makes no difference on this line. Every command but
    // +FCLASS needs Class 2 selected.
    struct Extended {
        const char* name;
        bool any_class = false;
        const char* range = nullptr;
        std::string (*value)(const Class2Modem& m) = nullptr;
        bool (*set)(Class2Modem& m, const std::string& value) = nullptr;
        Step (*act)(Class2Modem& m, const ExtendedCommand& c) = nullptr;
        const char* info = nullptr;
    };
    static const Extended extended[];
};

const std::pair<char, Class2Commands::Basic> Class2Commands::basic[] = {
    // Dialling ends the command line; the call's replies follow.
    {'D',
     [](Class2Modem& m, int) {
         if (m.fclass_ != 2)
             m.final_reply(3, "NO CARRIER");
         else
             m.dial();
         return Step::final_sent;
     }},
    // This modem only sends.
    {'A',
     [](Class2Modem& m, int) {
         m.final_reply(3, "NO CARRIER");
         return Step::final_sent;
     }},
    {'E',
     [](Class2Modem& m, int n) {
         m.echo_ = n != 0;
         return Step::next;
     }},
    {'V',
     [](Class2Modem& m, int n) {
         m.verbose_ = n != 0;
         return Step::next;
     }},
    {'Z',
     [](Class2Modem& m, int) {
         m.reset();
         return Step::next;
     }},
    {'H',
     [](Class2Modem& m, int) {
         if (m.in_call_) m.hang_up(nullptr);
         return Step::next;
     }},
    {'I',
     [](Class2Modem& m, int) {
         m.reply("kivoline class 2 fax modem");
         return Step::next;
     }},
};

// Settings of a data modem that make no difference here.
const std::string Class2Commands::ignored = "QXMLTPOWB";

const Class2Commands::Extended Class2Commands::extended[] = {
    {.name = "FCLASS",
     .any_class = true,
     .range = "0,2",
     .value = [](const Class2Modem& m) { return std::to_string(m.fclass_); },
     .set =
         [](Class2Modem& m, const std::string& v) {
             if (v != "0" && v != "2") return false;
             m.fclass_ = v[0] - '0';
             return true;
         }},
    // The capabilities; setting them also asks for that session.
    {.name = "FDCC",
     .range = caps_list,
     .value = [](const Class2Modem& m) { return params_text(m.dcc_); },
     .set =
         [](Class2Modem& m, const std::string& v) {
             if (!m.set_params(m.dcc_, v)) return false;
             m.requested_ = m.dcc_;
             return true;
         }},
    // The session: asked for, or once negotiated, agreed.
    {.name = "FDIS",
     .range = caps_list,
     .value = [](const Class2Modem& m) { return params_text(m.negotiated_ ? m.session_ : m.requested_); },
     .set = [](Class2Modem& m, const std::string& v) { return m.set_params(m.requested_, v); }},
    // The local identifier, up to 20 characters, quoted or not.
    {.name = "FLID",
     .range = "(20),(32-127)",
     .value = [](const Class2Modem& m) { return "\"" + m.local_id_ + "\""; },
     .set =
         [](Class2Modem& m, const std::string& v) {
             std::string id = v;
             if (id.size() >= 2 && id.front() == '"' && id.back() == '"') id = id.substr(1, id.size() - 2);
             if (id.size() > 20) return false;
             m.local_id_ = id;
             return true;
         }},
    // Sends a page: CONNECT, then page data up to DLE ETX.
    {.name = "FDT",
     .act =
         [](Class2Modem& m, const ExtendedCommand&) {
             if (!m.in_call_) return Step::error;
             return m.start_page();
         }},
    // After a page: 0 another page, 1 another document, 2 the end. The
    // verdict ends with its own final result.
    {.name = "FET",
     .act =
         [](Class2Modem& m, const ExtendedCommand& c) {
             const std::string& v = c.value;
             if (c.op != "=" || !m.page_pending_ || v.size() != 1 || v[0] < '0' || v[0] > '2') return Step::error;
             m.end_of_page_command(v[0] - '0');
             return Step::final_sent;
         }},
    // Ends the call: +FHNG: and its OK end the command.
    {.name = "FK", .act = [](Class2Modem& m, const ExtendedCommand&) { return m.end_call(); }},
    {.name = "FKS", .act = [](Class2Modem& m, const ExtendedCommand&) { return m.end_call(); }},
    {.name = "FMFR", .info = "kivoline"},
    {.name = "FMDL", .info = "class 2"},
    {.name = "FREV", .info = "1"},
    {.name = "FAA"},
    {.name = "FBADLIN"},
    {.name = "FBADMUL"},
    {.name = "FBOR"},
    {.name = "FBUG"},
    {.name = "FCIG"},
    {.name = "FCQ"},
    {.name = "FCR"},
    {.name = "FECM"},
    {.name = "FLNFC"},
    {.name = "FLPL"},
    {.name = "FMINSP"},
    {.name = "FNR"},
    {.name = "FPHCTO"},
    {.name = "FRBC"},
    {.name = "FREL"},
    {.name = "FSPL"},
    {.name = "FTBC"},
    {.name = "FWDFC"},
    {.name = "FAXERR"},
};

void Class2Modem::command(const std::string& line) {
    std::size_t start = line.find_first_not_of(' ');
    std::string body = start == std::string::npos ? std::string() : line.substr(start);
    if (body.size() < 2 || upper(body.substr(0, 2)) != "AT") return;
    log_line(log_modem, "class 2 <- %s", printable(body).c_str());
    body = body.substr(2);
    for (std::size_t i = 0; i < body.size();) {
        Step step = next_command(body, i);
        if (step == Step::error) final_reply(4, "ERROR");
        if (step != Step::next) return;
    }
    final_reply(0, "OK");
}

// Carries out the command at body[i] and moves i past it.
Class2Modem::Step Class2Modem::next_command(const std::string& body, std::size_t& i) {
    char c = upper_at(body, i);
    if (c == ' ' || c == ';') {
        ++i;
        return Step::next;
    }
    if (c == '+') return extended(read_extended(body, ++i));
    return basic(body, i);
}

// One basic command at body[i]: a letter (or & and a letter), or an S
// register, with its number.
Class2Modem::Step Class2Modem::basic(const std::string& body, std::size_t& i) {
    char c = upper_at(body, i++);
    if (c == '&') return ampersand(body, i);
    if (c == 'S') return s_register(body, i);
    int n = read_number(body, i);
    for (const auto& [letter, handler] : Class2Commands::basic) {
        if (letter == c) return handler(*this, n);
    }
    return Class2Commands::ignored.find(c) != std::string::npos ? Step::next : Step::error;
}

// &F restores the power-on settings; other & commands are taken and
// change nothing.
Class2Modem::Step Class2Modem::ampersand(const std::string& body, std::size_t& i) {
    if (i >= body.size() || !std::isalpha(static_cast<unsigned char>(body[i]))) return Step::error;
    char what = upper_at(body, i++);
    read_number(body, i);
    if (what == 'F') reset();
    return Step::next;
}

// Sn? and Sn=v: S7 (seconds to wait for an answer) is kept, every other
// register reads 0.
Class2Modem::Step Class2Modem::s_register(const std::string& body, std::size_t& i) {
    int reg = read_number(body, i);
    if (i < body.size() && body[i] == '?') {
        ++i;
        reply(reg == 7 ? std::to_string(s7_) : "0");
        return Step::next;
    }
    if (i >= body.size() || body[i] != '=') return Step::error;
    ++i;
    int value = read_number(body, i);
    if (reg == 7) s7_ = value;
    return Step::next;
}

Class2Modem::Step Class2Modem::extended(const ExtendedCommand& c) {
    const auto& rows = Class2Commands::extended;
    const auto* row = std::find_if(std::begin(rows), std::end(rows), [&](const auto& r) { return c.name == r.name; });
    if (row == std::end(rows) || (!row->any_class && fclass_ != 2)) return Step::error;
    if (row->act != nullptr) return row->act(*this, c);
    if (row->info != nullptr && c.op == "?") reply(row->info);
    if (row->range == nullptr) return Step::next;
    if (c.op == "=?")
        reply(row->range);
    else if (c.op == "?")
        reply(row->value(*this));
    else if (c.op != "=" || !row->set(*this, c.value))
        return Step::error;
    return Step::next;
}

// +FK in a call hangs up; outside one it does nothing.
Class2Modem::Step Class2Modem::end_call() {
    if (!in_call_) return Step::next;
    hang_up("50");
    return Step::final_sent;
}

// Reads "a,b,c,..." into params; an empty field keeps its value, a value out
// of range refuses the whole command.
bool Class2Modem::set_params(Class2Params& params, const std::string& value) {
    Class2Params next = params;
    std::size_t field = 0;
    std::size_t i = 0;
    while (i <= value.size() && field < 8) {
        std::size_t end = value.find(',', i);
        if (end == std::string::npos) end = value.size();
        std::string item = value.substr(i, end - i);
        if (!item.empty()) {
            if (item.size() > 3) return false;
            int n = 0;
            for (char c : item) {
                if (!std::isdigit(static_cast<unsigned char>(c))) return false;
                n = n * 10 + (c - '0');
            }
            if (n > param_max[field] || (field == df && n == df_uncompressed)) return false;
            next.value[field] = n;
        }
        ++field;
        i = end + 1;
    }
    params = next;
    return true;
}

// The far end's capabilities: fine resolution, up to 14400 bit/s, A4 width,
// any length, MR unless one-dimensional only, T.6 and error correction as
// set, no scan time.
Class2Params Class2Modem::far_caps() const {
    Class2Params p{{1, 5, 0, 2, 1, 0, 0, 0}};
    if (options_.one_d)
        p.value[df] = 0;
    else if (options_.t6 && options_.ecm)
        p.value[df] = df_t6;
    p.value[ec] = options_.ecm ? 2 : 0;
    return p;
}

void Class2Modem::dial() {
    result_.dialled = true;
    result_.result = "no-answer";
    switch (options_.outcome) {
    case Outcome::busy:
        pending_ = Pending::busy;
        pending_blocks_ = 2000 / block_ms;
        return;
    case Outcome::no_dialtone:
        pending_ = Pending::no_dialtone;
        pending_blocks_ = 1000 / block_ms;
        return;
    case Outcome::no_answer:
        pending_ = Pending::no_carrier;
        pending_blocks_ = (s7_ > 0 ? s7_ : 50) * 1000 / block_ms;
        return;
    case Outcome::answer:
    case Outcome::hangup_after_b:
    case Outcome::hangup_in_page: break;
    }
    in_call_ = true;
    negotiated_ = false;
    transmissions_ = 0;
    result_.result = "failed";
    log_line(log_call, "class 2: connected to the far end");
    reply("+FCON");
    reply("+FCSI: \"" + options_.ident + "\"");
    reply("+FDIS:" + params_text(far_caps()));
    final_reply(0, "OK");
}

Class2Modem::Step Class2Modem::start_page() {
    if (!negotiated_) {
        const Class2Params far = far_caps();
        for (int k = 0; k < 8; ++k) session_.value[k] = std::min(requested_.value[k], far.value[k]);
        // T.6 only with error correction.
        if (session_.value[df] == df_t6 && session_.value[ec] == 0) session_.value[df] = 1;
        // A retrain after a bad page falls back one speed.
        if (last_verdict_ == 2 && result_.bit_rate != 0)
            session_.value[1] = std::max(0, std::min(session_.value[1], result_.bit_rate / 2400 - 2));
        negotiated_ = true;
        result_.bit_rate = (session_.value[1] + 1) * 2400;
        result_.fine = session_.value[0] == 1;
        log_line(log_call, "class 2: session %d bit/s, %s resolution, %s%s", result_.bit_rate,
                 result_.fine ? "fine" : "standard",
                 session_.value[df] == df_t6 ? "T.6"
                 : session_.value[df] == 1   ? "MR"
                                             : "MH",
                 session_.value[ec] != 0 ? " with error correction" : "");
    }
    // Reported for every page, as the session the page goes out in.
    reply("+FDCS:" + params_text(session_));
    if (options_.outcome == Outcome::hangup_after_b) {
        log_line(log_call, "class 2: the far end hangs up after phase B");
        hang_up("20");
        return Step::final_sent;
    }
    final_reply(1, "CONNECT");
    // Tells the program to start sending page data.
    output_(std::string(1, static_cast<char>(xon)));
    if (decoder_ == nullptr) {
        decoder_ = t4_rx_init(nullptr, options_.file.c_str(), T4_COMPRESSION_ITU_T4_1D);
        if (decoder_ == nullptr) log_line(log_error, "cannot write %s", options_.file.c_str());
    }
    if (decoder_ != nullptr) {
        // The page data is decoded in the coding the session chose; error
        // correction, which the modem does itself, delivers it exact.
        t4_rx_set_rx_encoding(decoder_, session_.value[df] == df_t6 ? T4_COMPRESSION_ITU_T6
                                        : session_.value[df] == 1   ? T4_COMPRESSION_ITU_T4_2D
                                                                    : T4_COMPRESSION_ITU_T4_1D);
        t4_rx_set_image_width(decoder_, scan_line_dots);
        t4_rx_set_x_resolution(decoder_, T4_X_RESOLUTION_R8);
        t4_rx_set_y_resolution(decoder_, result_.fine ? T4_Y_RESOLUTION_FINE : T4_Y_RESOLUTION_STANDARD);
        t4_rx_set_far_ident(decoder_, local_id_.c_str());
        t4_rx_start_page(decoder_);
    }
    receiving_page_ = true;
    dle_ = false;
    return Step::final_sent;
}

void Class2Modem::page_byte(uint8_t byte) {
    if (dle_) {
        dle_ = false;
        if (byte == etx) {
            end_page();
            return;
        }
        if (byte != dle) return;  // DLE and anything else: not data
    } else if (byte == dle) {
        dle_ = true;
        return;
    }
    if (decoder_ != nullptr) t4_rx_put_byte(decoder_, byte);
}

void Class2Modem::end_page() {
    receiving_page_ = false;
    ++transmissions_;
    ++result_.pages_sent;
    int rows = 0;
    int bad_rows = 0;
    if (decoder_ != nullptr) {
        t4_rx_end_page(decoder_);
        t4_stats_t stats{};
        t4_rx_get_transfer_statistics(decoder_, &stats);
        rows = stats.length;
        bad_rows = stats.bad_rows;
    }
    if (options_.bad.count(transmissions_) != 0)
        last_verdict_ = 2;
    else if (options_.retrain.count(transmissions_) != 0)
        last_verdict_ = 3;
    else
        last_verdict_ = rows > 0 && bad_rows * bad_row_ratio <= rows ? 1 : 2;
    log_line(log_call, "class 2: page %d received, %d rows, %d bad, verdict %d", transmissions_, rows, bad_rows,
             last_verdict_);
    page_pending_ = true;
    final_reply(0, "OK");
}

void Class2Modem::end_of_page_command(int code) {
    page_pending_ = false;
    bool good = last_verdict_ == 1 || last_verdict_ == 3;
    if (good) ++result_.pages_good;
    if (last_verdict_ != 1 || code == 1) negotiated_ = false;  // retrain, or a new document: parameters again
    char text[32];
    std::snprintf(text, sizeof text, "+FPTS:%d", last_verdict_);
    reply(text);
    if (code == 2 && good) {
        hang_up("0");
        result_.done = true;
        result_.result = "ok";
        return;
    }
    final_reply(0, "OK");
}

void Class2Modem::hang_up(const char* code) {
    in_call_ = false;
    page_pending_ = false;
    if (code != nullptr) {
        reply(std::string("+FHNG:") + code);
        final_reply(0, "OK");
    }
    log_line(log_call, "class 2: call ended");
}

}  // namespace kivo::line

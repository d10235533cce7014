#include "line/class2_modem.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <spandsp.h>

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

// Class 2 commands a modem of that class accepts whose settings make no
// difference on this line.
const std::set<std::string> accepted_commands = {
    "FAA", "FBADLIN", "FBADMUL", "FBOR", "FBUG", "FCIG", "FCQ", "FCR", "FECM",
    "FLNFC", "FLPL", "FMINSP", "FNR", "FPHCTO", "FRBC", "FREL", "FSPL", "FTBC",
    "FWDFC", "FAXERR"};

std::string upper(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string params_text(const Class2Params& p)
{
    char text[64];
    std::snprintf(text, sizeof text, "%d,%d,%d,%d,%d,%d,%d,%d", p.value[0], p.value[1], p.value[2],
                  p.value[3], p.value[4], p.value[5], p.value[6], p.value[7]);
    return text;
}

}  // namespace

Class2Modem::Class2Modem(Class2Options options, Output output)
    : options_(std::move(options)), output_(std::move(output))
{
}

Class2Modem::~Class2Modem() { finish(); }

void Class2Modem::reset()
{
    // A page cut off by the hang-up is kept as far as it came.
    if (receiving_page_ && decoder_ != nullptr)
        t4_rx_end_page(decoder_);
    echo_ = verbose_ = true;
    fclass_ = 0;
    s7_ = 50;
    line_.clear();
    dcc_ = requested_ = Class2Params{};
    in_call_ = negotiated_ = page_pending_ = receiving_page_ = dle_ = held_ = false;
    page_data_.clear();
    pending_ = Pending::none;
}

void Class2Modem::finish()
{
    if (decoder_ != nullptr) {
        t4_rx_free(decoder_);
        decoder_ = nullptr;
    }
}

void Class2Modem::reply(const std::string& text) { output_("\r\n" + text + "\r\n"); }

void Class2Modem::final_reply(int numeric, const char* text)
{
    if (verbose_) {
        reply(text);
    } else {
        output_(std::to_string(numeric) + "\r");
    }
    log_line(log_modem, "class 2 -> %s", text);
}

void Class2Modem::input(uint8_t byte)
{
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
    if (echo_)
        output_(std::string(1, static_cast<char>(byte)));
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
void Class2Modem::send_page_data()
{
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
        for (uint8_t byte : rest)
            input(byte);
    }
}

void Class2Modem::tick()
{
    send_page_data();
    if (pending_ == Pending::none || --pending_blocks_ > 0)
        return;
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
    case Pending::none:
        break;
    }
}

void Class2Modem::command(const std::string& line)
{
    std::string body = line;
    while (!body.empty() && body.front() == ' ')
        body.erase(body.begin());
    if (body.size() < 2 || upper(body.substr(0, 2)) != "AT")
        return;
    log_line(log_modem, "class 2 <- %s", printable(body).c_str());
    body = body.substr(2);
    std::size_t i = 0;
    while (i < body.size()) {
        char c = static_cast<char>(std::toupper(static_cast<unsigned char>(body[i])));
        if (c == ' ' || c == ';') {
            ++i;
            continue;
        }
        if (c == 'D') {
            if (fclass_ != 2) {
                final_reply(3, "NO CARRIER");
                return;
            }
            dial();
            return;
        }
        if (c == 'A') {
            // This modem only sends.
            final_reply(3, "NO CARRIER");
            return;
        }
        if (c == '+') {
            std::size_t start = ++i;
            while (i < body.size() && std::isalnum(static_cast<unsigned char>(body[i])))
                ++i;
            std::string name = upper(body.substr(start, i - start));
            std::string op;
            if (i < body.size() && body[i] == '=')
                op += body[i++];
            if (i < body.size() && body[i] == '?')
                op += body[i++];
            std::string value;
            bool quoted = false;
            while (i < body.size() && (quoted || body[i] != ';')) {
                if (body[i] == '"')
                    quoted = !quoted;
                value += body[i++];
            }
            bool final_sent = false;
            if (!extended(name, op, value, final_sent)) {
                final_reply(4, "ERROR");
                return;
            }
            if (final_sent)
                return;
            continue;
        }
        if (!basic(body, i)) {
            final_reply(4, "ERROR");
            return;
        }
    }
    final_reply(0, "OK");
}

// One basic command at body[i]: a letter (or & and a letter), or an S
// register, with its number.
bool Class2Modem::basic(const std::string& body, std::size_t& i)
{
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(body[i++])));
    if (c == '&') {
        if (i >= body.size() || !std::isalpha(static_cast<unsigned char>(body[i])))
            return false;
        char what = static_cast<char>(std::toupper(static_cast<unsigned char>(body[i++])));
        while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i])))
            ++i;
        if (what == 'F')
            reset();
        return true;
    }
    auto number = [&]() {
        int n = 0;
        while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i])) && n < 1000)
            n = n * 10 + (body[i++] - '0');
        return n;
    };
    if (c == 'S') {
        int reg = number();
        if (i < body.size() && body[i] == '?') {
            ++i;
            reply(reg == 7 ? std::to_string(s7_) : "0");
            return true;
        }
        if (i >= body.size() || body[i] != '=')
            return false;
        ++i;
        int value = number();
        if (reg == 7)
            s7_ = value;
        return true;
    }
    int n = number();
    switch (c) {
    case 'E': echo_ = n != 0; return true;
    case 'V': verbose_ = n != 0; return true;
    case 'Z': reset(); return true;
    case 'H':
        if (in_call_)
            hang_up(nullptr);
        return true;
    case 'I': reply("kivoline class 2 fax modem"); return true;
    case 'Q': case 'X': case 'M': case 'L': case 'T': case 'P': case 'O': case 'W': case 'B':
        return true;
    default:
        return false;
    }
}

bool Class2Modem::extended(const std::string& name, const std::string& op, const std::string& value,
                           bool& final_sent)
{
    if (name == "FCLASS") {
        if (op == "=?")
            reply("0,2");
        else if (op == "?")
            reply(std::to_string(fclass_));
        else if (op == "=" && (value == "0" || value == "2"))
            fclass_ = value[0] - '0';
        else
            return false;
        return true;
    }
    if (fclass_ != 2)
        return false;
    if (name == "FDCC" || name == "FDIS") {
        if (op == "=?")
            reply(caps_list);
        else if (op == "?")
            reply(params_text(name == "FDCC" ? dcc_ : negotiated_ ? session_ : requested_));
        else if (op == "=" && name == "FDCC") {
            if (!set_params(dcc_, value))
                return false;
            requested_ = dcc_;
        } else if (op == "=")
            return set_params(requested_, value);
        else
            return false;
        return true;
    }
    if (name == "FLID") {
        if (op == "=?")
            reply("(20),(32-127)");
        else if (op == "?")
            reply("\"" + local_id_ + "\"");
        else if (op == "=") {
            std::string id = value;
            if (id.size() >= 2 && id.front() == '"' && id.back() == '"')
                id = id.substr(1, id.size() - 2);
            if (id.size() > 20)
                return false;
            local_id_ = id;
        } else
            return false;
        return true;
    }
    if (name == "FDT") {
        if (!in_call_)
            return false;
        start_page(final_sent);
        return true;
    }
    if (name == "FET") {
        if (op != "=" || !page_pending_ || value.size() != 1 || value[0] < '0' || value[0] > '2')
            return false;
        end_of_page_command(value[0] - '0');
        final_sent = true;  // the verdict ends with its own final result
        return true;
    }
    if (name == "FK" || name == "FKS") {
        if (in_call_) {
            hang_up("50");
            final_sent = true;  // +FHNG: and its OK end the command
        }
        return true;
    }
    if (name == "FMFR" || name == "FMDL" || name == "FREV") {
        if (op == "?")
            reply(name == "FMFR" ? "kivoline" : name == "FMDL" ? "class 2" : "1");
        return true;
    }
    return accepted_commands.count(name) != 0;
}

// Reads "a,b,c,..." into params; an empty field keeps its value, a value out
// of range refuses the whole command.
bool Class2Modem::set_params(Class2Params& params, const std::string& value)
{
    Class2Params next = params;
    std::size_t field = 0;
    std::size_t i = 0;
    while (i <= value.size() && field < 8) {
        std::size_t end = value.find(',', i);
        if (end == std::string::npos)
            end = value.size();
        std::string item = value.substr(i, end - i);
        if (!item.empty()) {
            if (item.size() > 3)
                return false;
            int n = 0;
            for (char c : item) {
                if (!std::isdigit(static_cast<unsigned char>(c)))
                    return false;
                n = n * 10 + (c - '0');
            }
            if (n > param_max[field] || (field == df && n == df_uncompressed))
                return false;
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
Class2Params Class2Modem::far_caps() const
{
    Class2Params p{{1, 5, 0, 2, 1, 0, 0, 0}};
    if (options_.one_d)
        p.value[df] = 0;
    else if (options_.t6 && options_.ecm)
        p.value[df] = df_t6;
    p.value[ec] = options_.ecm ? 2 : 0;
    return p;
}

void Class2Modem::dial()
{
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
    case Outcome::hangup_in_page:
        break;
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

void Class2Modem::start_page(bool& final_sent)
{
    if (!negotiated_) {
        const Class2Params far = far_caps();
        for (int k = 0; k < 8; ++k)
            session_.value[k] = std::min(requested_.value[k], far.value[k]);
        // T.6 only with error correction.
        if (session_.value[df] == df_t6 && session_.value[ec] == 0)
            session_.value[df] = 1;
        // A retrain after a bad page falls back one speed.
        if (last_verdict_ == 2 && result_.bit_rate != 0)
            session_.value[1] = std::max(0, std::min(session_.value[1], result_.bit_rate / 2400 - 2));
        negotiated_ = true;
        result_.bit_rate = (session_.value[1] + 1) * 2400;
        result_.fine = session_.value[0] == 1;
        log_line(log_call, "class 2: session %d bit/s, %s resolution, %s%s", result_.bit_rate,
                 result_.fine ? "fine" : "standard",
                 session_.value[df] == df_t6 ? "T.6" : session_.value[df] == 1 ? "MR" : "MH",
                 session_.value[ec] != 0 ? " with error correction" : "");
    }
    // Reported for every page, as the session the page goes out in.
    reply("+FDCS:" + params_text(session_));
    if (options_.outcome == Outcome::hangup_after_b) {
        log_line(log_call, "class 2: the far end hangs up after phase B");
        hang_up("20");
        final_sent = true;
        return;
    }
    final_reply(1, "CONNECT");
    // Tells the program to start sending page data.
    output_(std::string(1, static_cast<char>(xon)));
    final_sent = true;
    if (decoder_ == nullptr) {
        decoder_ = t4_rx_init(nullptr, options_.file.c_str(), T4_COMPRESSION_ITU_T4_1D);
        if (decoder_ == nullptr)
            log_line(log_error, "cannot write %s", options_.file.c_str());
    }
    if (decoder_ != nullptr) {
        // The page data is decoded in the coding the session chose; error
        // correction, which the modem does itself, delivers it exact.
        t4_rx_set_rx_encoding(decoder_, session_.value[df] == df_t6 ? T4_COMPRESSION_ITU_T6
                                        : session_.value[df] == 1   ? T4_COMPRESSION_ITU_T4_2D
                                                                    : T4_COMPRESSION_ITU_T4_1D);
        t4_rx_set_image_width(decoder_, 1728);
        t4_rx_set_x_resolution(decoder_, T4_X_RESOLUTION_R8);
        t4_rx_set_y_resolution(decoder_, result_.fine ? T4_Y_RESOLUTION_FINE : T4_Y_RESOLUTION_STANDARD);
        t4_rx_set_far_ident(decoder_, local_id_.c_str());
        t4_rx_start_page(decoder_);
    }
    receiving_page_ = true;
    dle_ = false;
}

void Class2Modem::page_byte(uint8_t byte)
{
    if (dle_) {
        dle_ = false;
        if (byte == etx) {
            end_page();
            return;
        }
        if (byte != dle)
            return;  // DLE and anything else: not data
    } else if (byte == dle) {
        dle_ = true;
        return;
    }
    if (decoder_ != nullptr)
        t4_rx_put_byte(decoder_, byte);
}

void Class2Modem::end_page()
{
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
    log_line(log_call, "class 2: page %d received, %d rows, %d bad, verdict %d", transmissions_, rows,
             bad_rows, last_verdict_);
    page_pending_ = true;
    final_reply(0, "OK");
}

void Class2Modem::end_of_page_command(int code)
{
    page_pending_ = false;
    bool good = last_verdict_ == 1 || last_verdict_ == 3;
    if (good)
        ++result_.pages_good;
    if (last_verdict_ != 1 || code == 1)
        negotiated_ = false;  // retrain, or a new document: parameters again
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

void Class2Modem::hang_up(const char* code)
{
    in_call_ = false;
    page_pending_ = false;
    if (code != nullptr) {
        reply(std::string("+FHNG:") + code);
        final_reply(0, "OK");
    }
    log_line(log_call, "class 2: call ended");
}

}  // namespace kivo::line

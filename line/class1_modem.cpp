#include "line/class1_modem.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <spandsp.h>
#include <spandsp/expose.h>
#include <spandsp/version.h>

#include "line/log.h"
#include "line/spandsp_log.h"
#include "line/t38_frames.h"

namespace kivo::line {

namespace {

constexpr uint8_t xon = 0x11;
constexpr uint8_t xoff = 0x13;
constexpr uint8_t etx = 0x03;  // after DLE: the end of a frame
// A command line longer than this is no command; it is passed on as it is.
constexpr std::size_t max_command_line = 256;
// The engine releases that carry ECM over T.38 only as plain image data
// (see t38_ecm.h); a later one that frames it itself must not have it
// translated twice.
constexpr bool engine_lacks_ecm_over_t38 = SPANDSP_RELEASE_DATE <= 20110122;

int at_output(at_state_t*, void* user, const uint8_t* data, std::size_t size) {
    static_cast<Class1Modem*>(user)->from_modem(data, size);
    return 0;
}

// The engine's t31_free leaves the modem's receive queue allocated.
void free_modem(t31_state_t* t31) {
    queue_free(t31->rx_queue);
    t31->rx_queue = nullptr;
    t31_free(t31);
}

int modem_control(t31_state_t*, void* user, int op, const char* number) {
    return static_cast<Class1Modem*>(user)->control(op, number);
}

int t38_output(t38_core_state_t*, void* user, const uint8_t* packet, int size, int count) {
    if (size > 0) static_cast<Class1Modem*>(user)->to_t38(packet, static_cast<std::size_t>(size), count);
    return 0;
}

// The engine's T.38 handlers share one user pointer, its own state; the
// modem is found through the state's reply handler, which is ours.
int t38_field_in(t38_core_state_t* core, void* user, int data_type, int field_type, const uint8_t* data, int size) {
    auto* modem = static_cast<Class1Modem*>(static_cast<t31_state_t*>(user)->at_state.at_tx_user_data);
    return modem->t38_field_in(core, data_type, field_type, data, size);
}

bool ends_hdlc_frame(int field_type) {
    return field_type == T38_FIELD_HDLC_FCS_OK || field_type == T38_FIELD_HDLC_FCS_BAD ||
           field_type == T38_FIELD_HDLC_FCS_OK_SIG_END || field_type == T38_FIELD_HDLC_FCS_BAD_SIG_END;
}

int as_bad_frame(int field_type) {
    if (field_type == T38_FIELD_HDLC_FCS_OK) return T38_FIELD_HDLC_FCS_BAD;
    if (field_type == T38_FIELD_HDLC_FCS_OK_SIG_END) return T38_FIELD_HDLC_FCS_BAD_SIG_END;
    return field_type;
}

}  // namespace

// Adjusts a command line for the engine's interpreter: "Zn" loads profile 0,
// since the engine's other profiles are empty and would leave the modem mute
// (no echo, no replies, no command terminator). Dial strings and extended
// commands pass unchanged.
std::string adapt_command_line(const std::string& line) {
    if (line.size() < 2 || std::toupper(static_cast<unsigned char>(line[0])) != 'A' ||
        std::toupper(static_cast<unsigned char>(line[1])) != 'T')
        return line;
    std::string out = line.substr(0, 2);
    std::size_t i = 2;
    while (i < line.size()) {
        char c = static_cast<char>(std::toupper(static_cast<unsigned char>(line[i])));
        if (c == 'D') {
            out += line.substr(i);
            break;
        }
        if (c == '+') {
            bool quoted = false;
            while (i < line.size() && (quoted || (line[i] != ';' && line[i] != '\r'))) {
                if (line[i] == '"') quoted = !quoted;
                out += line[i++];
            }
            continue;
        }
        if (c == '&' && i + 1 < line.size()) {
            // "&" and its letter are one command name ("&D2" is no dial).
            out += line.substr(i, 2);
            i += 2;
            continue;
        }
        if (c == 'Z' && i + 1 < line.size() && line[i + 1] >= '1' && line[i + 1] <= '9') {
            out += "Z0";
            i += 2;
            continue;
        }
        out += line[i++];
    }
    return out;
}

Class1Modem::Class1Modem(std::string name, PtyPort& port, CallControl& exchange)
    : name_(std::move(name)),
      port_(port),
      exchange_(exchange),
      ecm_(
          [this](const uint8_t* packet, std::size_t size, int count) {
              if (t38_link_ != nullptr) t38_link_->send_ifp(packet, size, count);
          },
          [this](int data_type, int field_type, const uint8_t* data, std::size_t size) {
              engine_t38_field_in_(t38_core(), engine_t38_field_user_, data_type, field_type, data,
                                   static_cast<int>(size));
          }) {
    reset();
}

Class1Modem::~Class1Modem() {
    if (t31_ != nullptr) free_modem(t31_);
}

void Class1Modem::reset() {
    if (t31_ != nullptr) free_modem(t31_);
    // The engine sets up its T.38 side only when given somewhere to send.
    t31_ = t31_init(nullptr, at_output, this, modem_control, this, t38_link_ != nullptr ? t38_output : nullptr, this);
    t31_set_transmit_on_idle(t31_, 1);
    if (t38_link_ != nullptr) {
        t31_set_mode(t31_, t38_mode_ ? 1 : 0);
        note_t38_receiver();
        guard_t38_receiver();
        attach_engine_log(t38_core_get_logging_state(t31_get_t38_core_state(t31_)), name_.c_str());
    }
    attach_engine_log(t31_get_logging_state(t31_), name_.c_str());
    held_ = false;
    dialling_ = false;
    ecm_.reset();
    ecm_noted_ = false;
    long_frame_noted_ = false;
    unread_.clear();
    unread_pos_ = 0;
    command_line_.clear();
    reply_line_.clear();
}

void Class1Modem::start_call() {
    queue_flush(t31_->rx_queue);
    // The next modulation asked for is set up whatever the last call ended
    // with (the engine skips setting up the one already in use).
    t31_->modem = FAX_MODEM_NONE;
    t31_->call_samples = 0;
    restart_t38();
    ecm_.reset();
    ecm_noted_ = false;
    long_frame_noted_ = false;
}

void Class1Modem::restart_t38() {
    if (t38_link_ == nullptr) return;
    t38_core_state_t* core = t31_get_t38_core_state(t31_);
    t38_core_restart(core);
    core->tx_seq_no = 0;
    core->missing_packets = 0;
    t31_t38_front_end_state_t& fe = t31_->t38_fe;
    fe.timed_step = 0;  // none: nothing to send until the modem is asked
    fe.rx_data_missing = 0;
    fe.hdlc_rx.len = 0;
    fe.hdlc_tx.extra_bits = 0;
    fe.non_ecm_trailer_bytes = 0;
    fe.current_tx_data_type = T38_DATA_NONE;
    fe.current_tx_type = T30_MODEM_NONE;
    fe.current_rx_type = T30_MODEM_NONE;
    fe.samples = 0;
    fe.next_tx_samples = 0;
    fe.timeout_rx_samples = 0;
    note_t38_receiver();
    ecm_.reset();
}

bool Class1Modem::in_command_mode() const {
    int mode = t31_->at_state.at_rx_mode;
    return mode == AT_MODE_ONHOOK_COMMAND || mode == AT_MODE_OFFHOOK_COMMAND;
}

int Class1Modem::carrier_wait_seconds() const { return t31_->at_state.p.s_regs[7]; }

void Class1Modem::service_port() {
    // Bounded so that a program writing without pause cannot starve the audio.
    for (int reads = 0; reads < 16; ++reads) {
        if (unread_pos_ == unread_.size()) {
            unread_.resize(4096);
            unread_.resize(port_.read(unread_.data(), unread_.size()));
            unread_pos_ = 0;
            if (unread_.empty()) return;
        }
        while (unread_pos_ < unread_.size()) {
            // Bytes that arrive after the XOFF (the pty buffers several KB)
            // wait here until the modem has room again: the engine's buffer
            // takes no more than it asked for, and writes past its end if fed
            // on.
            if (held_) return;
            uint8_t byte = unread_[unread_pos_++];
            if (dialling_) {
                // Any character aborts a call attempt, and is itself dropped.
                log_line(log_call, "%s: dialling aborted by the program", name_.c_str());
                dialling_ = false;
                exchange_.hang_up(*this);
                at_put_response_code(&t31_->at_state, AT_RESPONSE_CODE_NO_CARRIER);
                continue;
            }
            feed(byte);
        }
    }
}

void Class1Modem::feed(uint8_t byte) {
    if (in_command_mode()) {
        command_line_ += static_cast<char>(byte);
        if (byte == '\r' || command_line_.size() >= max_command_line) feed_command_line();
        return;
    }
    if (!command_line_.empty()) feed_command_line();
    // Over T.38 the program's control frames are watched for the DCS and
    // CFR that start error correction. The frame is complete in the
    // engine's buffer when its DLE ETX comes.
    if (t31_->t38_mode && t31_->at_state.at_rx_mode == AT_MODE_HDLC && t31_->dled && byte == etx &&
        t31_->hdlc_tx.len > 0)
        note_control_frame(t31_->hdlc_tx.buf, static_cast<std::size_t>(t31_->hdlc_tx.len));
    // The interpreter drops the rest of a chunk after a mode switch or DLE
    // ETX, so it is given one byte at a time.
    char c = static_cast<char>(byte);
    t31_at_rx(t31_, &c, 1);
}

void Class1Modem::feed_command_line() {
    std::string line = adapt_command_line(command_line_);
    command_line_.clear();
    std::string shown = line;
    while (!shown.empty() && (shown.back() == '\r' || shown.back() == '\n')) shown.pop_back();
    if (!shown.empty()) log_line(log_modem, "%s <- %s", name_.c_str(), printable(shown).c_str());
    last_command_ = shown;
    for (char c : line) t31_at_rx(t31_, &c, 1);
}

void Class1Modem::from_modem(const uint8_t* data, std::size_t size) {
    port_.write(data, size);
    if (verbosity() < log_modem) return;
    for (std::size_t i = 0; i < size; ++i) note_reply_byte(data[i]);
}

// Collects the modem's replies for the log; lines holding anything but
// printable text are received data, not replies, and are not logged.
void Class1Modem::note_reply_byte(uint8_t byte) {
    if (byte == '\r' || byte == '\n') {
        bool text = !reply_line_.empty() && reply_line_.size() <= 60 &&
                    std::all_of(reply_line_.begin(), reply_line_.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
        // The echo of a command is not a reply.
        if (text && reply_line_ != last_command_) log_line(log_modem, "%s -> %s", name_.c_str(), reply_line_.c_str());
        reply_line_.clear();
    } else if (reply_line_.size() < 100) {
        reply_line_ += static_cast<char>(byte);
    }
}

int Class1Modem::control(int op, const char* number) {
    switch (op) {
    case AT_MODEM_CONTROL_CALL:
        dialling_ = true;
        exchange_.dial(*this, number != nullptr ? number : "");
        break;
    case AT_MODEM_CONTROL_ANSWER: exchange_.answer(*this); break;
    case AT_MODEM_CONTROL_HANGUP:
    case AT_MODEM_CONTROL_ONHOOK:
        dialling_ = false;
        exchange_.hang_up(*this);
        break;
    case AT_MODEM_CONTROL_CTS: {
        // A pty has no CTS line: the modem holds the program the way a real
        // one with software flow control does, with XOFF and XON in its output.
        bool hold = number == nullptr;
        if (hold != held_) {
            held_ = hold;
            uint8_t code = hold ? xoff : xon;
            port_.write(&code, 1);
            log_line(log_modem, "%s: flow %s (%s)", name_.c_str(), hold ? "XOFF" : "XON",
                     port_.kernel_handles_xoff() ? "IXON: the pty holds the program" : "the program reads it itself");
        }
        break;
    }
    default: break;
    }
    return 0;
}

void Class1Modem::ring() { t31_call_event(t31_, AT_CALL_EVENT_ALERTING); }

void Class1Modem::ring(const std::string& caller, const std::string& called) {
    ring();
    for (const auto& [label, value] : {std::pair{"NMBR", &caller}, std::pair{"DDI", &called}}) {
        if (value->empty()) continue;
        const std::string text = std::string(label) + " = " + *value + "\r\n";
        from_modem(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
}

void Class1Modem::connected() {
    dialling_ = false;
    t31_call_event(t31_, AT_CALL_EVENT_CONNECTED);
}

void Class1Modem::answered() { t31_call_event(t31_, AT_CALL_EVENT_ANSWERED); }

void Class1Modem::busy() {
    dialling_ = false;
    t31_call_event(t31_, AT_CALL_EVENT_BUSY);
}

void Class1Modem::no_dialtone() {
    dialling_ = false;
    t31_call_event(t31_, AT_CALL_EVENT_NO_DIALTONE);
}

void Class1Modem::no_carrier() {
    dialling_ = false;
    at_put_response_code(&t31_->at_state, AT_RESPONSE_CODE_NO_CARRIER);
}

void Class1Modem::no_answer() {
    dialling_ = false;
    t31_call_event(t31_, AT_CALL_EVENT_NO_ANSWER);
}

void Class1Modem::line_dropped() { t31_call_event(t31_, AT_CALL_EVENT_HANGUP); }

void Class1Modem::transmit(int16_t* amp, int samples) {
    int n = t31_tx(t31_, amp, samples);
    std::fill(amp + std::max(n, 0), amp + samples, int16_t{0});
}

void Class1Modem::receive(int16_t* amp, int samples) { t31_rx(t31_, amp, samples); }

void Class1Modem::receive_lost(int samples) { t31_rx_fillin(t31_, samples); }

void Class1Modem::set_t38_link(T38Link* link) {
    t38_link_ = link;
    t38_mode_ = false;
    reset();
}

void Class1Modem::use_t38(bool on) {
    if (t38_link_ == nullptr) return;
    t38_mode_ = on;
    t31_set_mode(t31_, on ? 1 : 0);
    note_t38_receiver();
    if (on) ecm_.set_t38_version(t38_core()->t38_version);
}

// The engine gathers a received HDLC frame (up to 260 bytes) and hands it
// to the program through buffers of 256 bytes with no check of their ends:
// an ECM frame of 256 data bytes, or any long frame full of DLE, would be
// written past them. Each received field passes through here first: a
// frame that would not fit is cut to what fits and handed on as a bad
// frame, which the program asks for again or drops, as it does with a
// frame damaged on a line.
void Class1Modem::guard_t38_receiver() {
    t38_core_state_t* core = t31_get_t38_core_state(t31_);
    engine_t38_field_in_ = core->rx_data_handler;
    engine_t38_field_user_ = core->rx_user_data;
    core->rx_data_handler = line::t38_field_in;
}

int Class1Modem::t38_field_in(t38_core_state_s* core, int data_type, int field_type, const uint8_t* data, int size) {
    // Page data under error correction: the engine's own flag tells of
    // packets lost on the way, and is cleared once it has been heard.
    if (ecm_.incoming(data_type, field_type, data, static_cast<std::size_t>(std::max(size, 0)),
                      t31_->t38_fe.rx_data_missing != 0)) {
        t31_->t38_fe.rx_data_missing = 0;
        return 0;
    }
    if (!ends_hdlc_frame(field_type))
        return engine_t38_field_in_(core, engine_t38_field_user_, data_type, field_type, data, size);
    // Some far ends put the frame's last bytes in the field that ends it;
    // they join the frame first, so that the whole of it is checked.
    if (size > 0) engine_t38_field_in_(core, engine_t38_field_user_, data_type, T38_FIELD_HDLC_DATA, data, size);
    auto& frame = t31_->t38_fe.hdlc_rx;
    std::size_t room = sizeof t31_->at_state.rx_data -
                       std::min<std::size_t>(t31_->at_state.rx_data_bytes, sizeof t31_->at_state.rx_data);
    std::size_t len = static_cast<std::size_t>(std::max(frame.len, 0));
    std::size_t fit = frame_bytes_that_fit(frame.buf, len, room);
    if (fit < len) {
        if (!long_frame_noted_)
            log_line(log_call, "%s: a received frame of %zu bytes is too long for the modem: taken as a bad frame",
                     name_.c_str(), len);
        long_frame_noted_ = true;
        frame.len = static_cast<int>(fit);
        field_type = as_bad_frame(field_type);
    } else if (field_type == T38_FIELD_HDLC_FCS_OK || field_type == T38_FIELD_HDLC_FCS_OK_SIG_END) {
        note_control_frame(frame.buf, len);
    }
    return engine_t38_field_in_(core, engine_t38_field_user_, data_type, field_type, data, 0);
}

void Class1Modem::note_control_frame(const uint8_t* frame, std::size_t len) {
    if (!engine_lacks_ecm_over_t38) return;
    ecm_.note_frame(frame, len);
    if (ecm_.active() && !ecm_noted_)
        log_line(log_call, "%s: ECM over T.38: the page data goes as HDLC frames", name_.c_str());
    ecm_noted_ = ecm_noted_ || ecm_.active();
}

// The engine takes the end of a received V.21 signal (the far end's "no
// signal" after its preamble) as the carrier dropping only while its T.38
// side says it is receiving V.21 or CNG, but never sets that itself. A far
// end that ends its last frame with "no signal" alone (as this engine does
// when the program gives its next command at once) then never gets its
// last frame confirmed with OK, and the program waits in vain. Set once,
// the end of every V.21 signal ends the reception as it does on a line.
void Class1Modem::note_t38_receiver() {
    if (t38_link_ != nullptr && t38_mode_) t31_->t38_fe.current_rx_type = T30_MODEM_V21;
}

t38_core_state_s* Class1Modem::t38_core() { return t38_link_ != nullptr ? t31_get_t38_core_state(t31_) : nullptr; }

void Class1Modem::t38_receive(const uint8_t* packet, std::size_t size, uint16_t seq) {
    if (t38_link_ != nullptr && t38_mode_) t38_core_rx_ifp_packet(t38_core(), packet, static_cast<int>(size), seq);
}

void Class1Modem::t38_elapsed(int samples) {
    if (t38_link_ != nullptr && t38_mode_) t31_t38_send_timeout(t31_, samples);
}

void Class1Modem::to_t38(const uint8_t* packet, std::size_t size, int count) {
    if (t38_link_ == nullptr || ecm_.outgoing(packet, size)) return;
    t38_link_->send_ifp(packet, size, count);
}

}  // namespace kivo::line

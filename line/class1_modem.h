// A Class 1 fax modem: the fax engine's T.31 modem behind a pseudo-terminal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "line/pty_port.h"
#include "line/station.h"
#include "line/t38_ecm.h"

struct t31_state_s;
struct t38_core_state_s;

namespace kivo::line {

class Class1Modem;

// A command line as the modem engine should see it: "Zn" made "Z0" (see the
// definition for why).
std::string adapt_command_line(const std::string& line);

// The telephone exchange the modem dials through.
class CallControl {
public:
    virtual ~CallControl() = default;
    virtual void dial(Class1Modem& modem, const std::string& number) = 0;
    virtual void answer(Class1Modem& modem) = 0;
    virtual void hang_up(Class1Modem& modem) = 0;
};

// Where a modem whose line side is T.38 sends its packets (IFP packets, each
// to be sent count times).
class T38Link {
public:
    virtual ~T38Link() = default;
    virtual void send_ifp(const uint8_t* packet, std::size_t size, int count) = 0;
};

class Class1Modem : public Station {
public:
    Class1Modem(std::string name, PtyPort& port, CallControl& exchange);
    ~Class1Modem() override;
    Class1Modem(const Class1Modem&) = delete;
    Class1Modem& operator=(const Class1Modem&) = delete;

    const std::string& name() const { return name_; }
    PtyPort& port() { return port_; }

    // Back to power-on state: the program closed the port or dropped DTR.
    void reset();
    // A new call's media are agreed: what the last call left on the line
    // side (queued received frames, the modulation in use, the T.38 side,
    // the notes logged once a call) starts afresh, while what the program
    // set (its AT settings, the command under way) stays.
    void start_call();
    // A new stream of T.38 packets (a call's first, or a switch to T.38):
    // the engine's packet numbers both ways, what it last heard, its timed
    // sends and its receive timeout start again. A far end numbers its
    // packets from 0 in every call; numbers still expected from an earlier
    // stream would have the engine drop them all as late.
    void restart_t38();
    // Takes what the program wrote, one byte at a time, while the modem's
    // transmit buffer has room.
    void service_port();
    // Bytes read from the port that wait for the modem (it said XOFF).
    bool has_unread() const { return unread_pos_ < unread_.size(); }

    // Call progress reported by the exchange.
    void ring();
    // A ring with the caller's number and the number called (either may be
    // empty), each shown after RING on a line of its own as a modem with
    // caller ID shows them: "NMBR = 5551234", "DDI = 100".
    void ring(const std::string& caller, const std::string& called);
    void connected();  // the number dialled answered
    void answered();   // the call this modem answered is up
    void busy();
    void no_dialtone();
    void no_carrier();  // the call attempt or answer failed
    void no_answer();   // nobody answered the number dialled
    void line_dropped();

    // The modem's wait-for-carrier time in seconds (register S7).
    int carrier_wait_seconds() const;

    void transmit(int16_t* amp, int samples) override;
    void receive(int16_t* amp, int samples) override;
    // Audio that was lost on its way: the engine fills the gap from what
    // it heard last rather than hearing silence.
    void receive_lost(int samples);

    // A line side of T.38 packets instead of audio. The link is kept over
    // resets; use_t38 switches between the two for the call under way.
    void set_t38_link(T38Link* link);
    void use_t38(bool on);
    t38_core_state_s* t38_core();
    void t38_receive(const uint8_t* packet, std::size_t size, uint16_t seq);
    // The time passed in T.38 mode, for the engine's timed sends.
    void t38_elapsed(int samples);

    // Engine callbacks.
    void from_modem(const uint8_t* data, std::size_t size);
    void to_t38(const uint8_t* packet, std::size_t size, int count);
    int control(int op, const char* number);
    int t38_field_in(t38_core_state_s* core, int data_type, int field_type, const uint8_t* data, int size);

private:
    bool in_command_mode() const;
    void note_t38_receiver();
    void guard_t38_receiver();
    void note_control_frame(const uint8_t* frame, std::size_t len);
    void feed(uint8_t byte);
    void feed_command_line();
    void note_reply_byte(uint8_t byte);

    std::string name_;
    PtyPort& port_;
    CallControl& exchange_;
    T38Link* t38_link_ = nullptr;
    bool t38_mode_ = false;
    t31_state_s* t31_ = nullptr;
    // The engine's own handler of received T.38 fields, which ours wraps.
    int (*engine_t38_field_in_)(t38_core_state_s*, void*, int, int, const uint8_t*, int) = nullptr;
    void* engine_t38_field_user_ = nullptr;
    EcmOverT38 ecm_;
    bool ecm_noted_ = false;         // logged once a call
    bool long_frame_noted_ = false;  // the same
    bool held_ = false;              // transmit buffer full: the program was sent XOFF
    bool dialling_ = false;          // ATD given, no answer yet
    std::vector<uint8_t> unread_;    // read from the pty, not yet given to the modem
    std::size_t unread_pos_ = 0;
    std::string command_line_;  // command being typed, fed at its CR
    std::string reply_line_;    // for the log
    std::string last_command_;
};

}  // namespace kivo::line

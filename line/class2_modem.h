// A Class 2 fax modem: answers the Class 2 fax commands itself and hands the
// pages it is sent to a far end that decodes them into a TIFF file.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>

#include "line/outcome.h"

struct t4_state_s;

namespace kivo::line {

struct ExtendedCommand;

struct Class2Options {
    std::string file;                // TIFF the far end writes the pages into
    std::string ident = "kivoline";  // the far end's identifier (+FCSI:)
    Outcome outcome = Outcome::answer;
    // Page transmissions, counted from 1 over the call (a page sent again
    // counts again), that the far end answers "bad, retrain" or "good,
    // retrain". Other pages get their verdict from decoding.
    std::set<int> bad;
    std::set<int> retrain;
    // The far end's coding: MR as well as MH unless one_d; error correction
    // with ecm, and T.6 with it with t6.
    bool one_d = false;
    bool ecm = false;
    bool t6 = false;
};

// The eight T.30 session parameters in Class 2 order: VR, BR, WD, LN, DF,
// EC, BF, ST.
struct Class2Params {
    int value[8] = {0, 5, 0, 2, 0, 0, 0, 0};
};

struct Class2Result {
    bool dialled = false;
    bool done = false;  // the document ended and the far end hung up normally
    int pages_good = 0;
    int pages_sent = 0;
    int bit_rate = 0;
    bool fine = false;
    std::string result = "no-call";
};

class Class2Modem {
public:
    using Output = std::function<void(const std::string&)>;

    Class2Modem(Class2Options options, Output output);
    ~Class2Modem();
    Class2Modem(const Class2Modem&) = delete;
    Class2Modem& operator=(const Class2Modem&) = delete;

    // One byte from the program.
    void input(uint8_t byte);
    // False while the page buffer is full: the program has been sent XOFF
    // and further bytes should stay unread.
    bool accepts_input() const;
    // One 20 ms block has passed: page data goes out at the session's bit
    // rate, and delayed call outcomes come due.
    void tick();
    // Back to power-on state; the call, if any, is dropped.
    void reset();
    // Writes out the received pages; further pages start a new file.
    void finish();

    const Class2Result& result() const { return result_; }

private:
    friend struct Class2Commands;
    enum class Pending { none, busy, no_dialtone, no_carrier };
    // After one command of a line: go on with the next, answer ERROR, or
    // stop (the command gave its own final result).
    enum class Step { next, error, final_sent };

    void command(const std::string& line);
    Step next_command(const std::string& body, std::size_t& i);
    Step basic(const std::string& body, std::size_t& i);
    Step ampersand(const std::string& body, std::size_t& i);
    Step s_register(const std::string& body, std::size_t& i);
    Step extended(const ExtendedCommand& c);
    Step end_call();
    bool set_params(Class2Params& params, const std::string& value);
    Class2Params far_caps() const;
    void dial();
    Step start_page();
    void page_byte(uint8_t byte);
    void send_page_data();
    void end_page();
    void end_of_page_command(int code);
    void hang_up(const char* code);
    void reply(const std::string& text);
    void final_reply(int numeric, const char* text);

    Class2Options options_;
    Output output_;
    bool echo_ = true;
    bool verbose_ = true;
    int fclass_ = 0;
    int s7_ = 50;
    std::string line_;
    std::string local_id_;
    Class2Params dcc_;        // the capabilities the program set (+FDCC=)
    Class2Params requested_;  // the session it asked for (+FDCC= or +FDIS=)
    Class2Params session_;    // agreed with the far end
    bool in_call_ = false;
    bool negotiated_ = false;    // session_ agreed for the pages that follow
    bool page_pending_ = false;  // a page was sent and awaits +FET
    int last_verdict_ = 1;
    bool receiving_page_ = false;
    std::deque<uint8_t> page_data_;  // taken from the program, not yet on the line
    bool held_ = false;              // XOFF sent
    bool dle_ = false;
    int transmissions_ = 0;
    t4_state_s* decoder_ = nullptr;
    Pending pending_ = Pending::none;
    int pending_blocks_ = 0;
    Class2Result result_;
};

}  // namespace kivo::line

// The telephone line between modem A and the far end: call set-up with its
// outcomes, and audio in 20 ms blocks with line delay and noise.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "line/class1_modem.h"
#include "line/fax_terminal.h"
#include "line/outcome.h"

struct awgn_state_s;

namespace kivo::line {

enum class FarEnd {
    receiver,  // a fax machine that answers and receives into a TIFF file
    sender,    // a fax machine that calls modem A and sends a TIFF file
    modem,     // modem B on a second pty, joined back to back
};

struct LineOptions {
    FarEnd far_end = FarEnd::receiver;
    Outcome outcome = Outcome::answer;
    // The outcomes of the second and later calls placed, in order; the last
    // one stays for every further call. Empty: all calls like the first.
    std::vector<Outcome> later_outcomes;
    // FarEnd::sender: the calls it places, each a few seconds after the
    // last one is over; their outcomes come from outcome, later_outcomes.
    int calls = 1;
    // hangup-in-page with a receiving far end: the page it hangs up in.
    int cut_page = 1;
    std::string file;                // TIFF received into or sent from ("%d": the call's number)
    std::string ident = "kivoline";  // the far fax machine's identifier
    int far_modems = 7;              // its modulations: bit 0 V.27 ter, 1 V.29, 2 V.17
    bool far_one_d = false;          // it takes and sends one-dimensional coding only
    bool far_ecm = false;            // it offers and uses error correction
    bool far_t6 = false;             // it offers and uses T.6 coding (with error correction)
    int delay_ms = 40;               // one way
    bool noise = false;
    float noise_dbm0 = -40.0f;
    int noise_seed = 0;  // added to each direction's own seed: another run of the same noise level
};

// How the run went, for the final summary line.
struct CallSummary {
    std::string result = "no-call";  // ok, failed, busy, no-answer, no-dialtone, hangup
    bool ok = false;
    int pages = -1;  // -1: not known on this line (two modems)
    int bit_rate = 0;
    std::string resolution;
    std::string remote_id;
    int completion = -1;
    std::string completion_text;
};

// One delay line per direction, holding the samples still on their way.
class DelayLine {
public:
    void reset(int samples);
    // Puts a block in and takes the block that left the line.
    void pass(int16_t* amp, int samples);

private:
    std::deque<int16_t> samples_;
};

class Exchange : public CallControl {
public:
    explicit Exchange(LineOptions options);
    ~Exchange() override;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    void attach(Class1Modem* a, Class1Modem* b);

    void dial(Class1Modem& modem, const std::string& number) override;
    void answer(Class1Modem& modem) override;
    void hang_up(Class1Modem& modem) override;

    // One 20 ms block: call progress, then audio both ways.
    void step();
    // The program on modem port A opened it (the calling far end starts ringing).
    void program_arrived();
    // True when a call took place and is over, or could not be made.
    bool call_over() const { return state_ == State::over; }
    CallSummary summary() const;

private:
    // answering: a modem answered with no call ringing; it connects a call
    // placed within its wait-for-carrier time, as a modem left off hook with
    // answer tone does.
    enum class State { idle, calling, ringing_in, answering, connected, over };
    Class1Modem* other(Class1Modem& modem) const;
    void start_call(Class1Modem& modem);
    void start_far_call();
    std::string call_file() const;
    void connect_far(FaxTerminal::Role role);
    void connect_modems(Class1Modem& answerer);
    void end_call(const std::string& result);
    void progress();
    void take_hang_up(Class1Modem& modem);
    void take_answer(Class1Modem& modem);
    void event_due();
    void give_up();
    bool page_to_cut_started() const;
    void watch_far_end();
    void audio();
    int seconds(double s) const { return static_cast<int>(s * 1000 / block_ms); }

    LineOptions options_;
    Class1Modem* a_ = nullptr;
    Class1Modem* b_ = nullptr;
    Class1Modem* caller_ = nullptr;    // the modem that dialled
    Class1Modem* answerer_ = nullptr;  // the modem answering with no ring
    std::unique_ptr<FaxTerminal> far_;
    bool far_on_hook_ = false;
    State state_ = State::idle;
    long block_ = 0;
    long next_event_ = -1;  // block of the next ring or outcome
    long give_up_ = -1;     // block at which an unanswered call ends
    int rings_ = 0;
    int calls_placed_ = 0;
    Outcome first_outcome_ = Outcome::answer;
    int far_calls_ = 0;        // calls the far sender placed
    long next_far_call_ = -1;  // block of the far sender's next call
    long far_hang_up_ = -1;    // block at which the far end drops the line in a page
    Class1Modem* dial_request_ = nullptr;
    Class1Modem* answer_request_ = nullptr;
    Class1Modem* hang_up_request_[2] = {nullptr, nullptr};
    bool a_on_hook_ = true;
    bool b_on_hook_ = true;
    DelayLine to_far_;
    DelayLine to_a_;
    awgn_state_s* noise_[2] = {nullptr, nullptr};
    std::string result_ = "no-call";
};

}  // namespace kivo::line

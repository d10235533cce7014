#include "line/exchange.h"

#include <algorithm>
#include <cstdlib>

#include <spandsp.h>

#include "line/log.h"

namespace kivo::line {

namespace {

// A modem with S7 set to 0 still gives up at some point.
constexpr int default_carrier_wait_s = 50;
// Ring cadence and how long a calling fax machine lets it ring.
constexpr double first_ring_s = 1.0;
constexpr double ring_period_s = 5.0;
constexpr int max_rings = 10;
// How long the answering fax machine lets the line ring before it picks up.
constexpr double answer_after_s = 1.5;
constexpr double busy_after_s = 2.0;
constexpr double no_dialtone_after_s = 1.0;
// A far end that places several calls waits this long after each.
constexpr double next_call_after_s = 5.0;
// hangup-in-page: from the CFR that lets the far end send its first page
// into that page's data.
constexpr double hangup_in_page_after_s = 1.5;
// A receiving far end: from the end of the page before (or from phase B)
// past the sender's training into the page's data.
constexpr double receive_cut_after_s = 4.0;

int16_t saturate(int value) { return static_cast<int16_t>(std::clamp(value, -32768, 32767)); }

// Samples of a silent direction stay within this (a transmitter at rest
// sends zeros; the quietest fax signal, -43 dBm0, peaks near 160).
constexpr int silence_peak = 16;

// White noise joins a block of one direction only where that direction
// carries a signal. Noise at the levels a noisy line is tested with (-33
// dBm0, 20 dB below the signal) heard through a silence is taken by a
// listening V.21 receiver for a carrier, and it then never hears the
// frames that follow; the noise of a real line's silences is far lower.
void add_noise(int16_t* amp, int samples, awgn_state_s* noise) {
    if (std::none_of(amp, amp + samples, [](int16_t s) { return std::abs(s) > silence_peak; })) return;
    for (int i = 0; i < samples; ++i) amp[i] = saturate(amp[i] + awgn(noise));
}

}  // namespace

void DelayLine::reset(int samples) { samples_.assign(static_cast<std::size_t>(samples), 0); }

void DelayLine::pass(int16_t* amp, int samples) {
    samples_.insert(samples_.end(), amp, amp + samples);
    for (int i = 0; i < samples; ++i) {
        amp[i] = samples_.front();
        samples_.pop_front();
    }
}

Exchange::Exchange(LineOptions options) : options_(std::move(options)) {
    first_outcome_ = options_.outcome;
    if (options_.noise) {
        noise_[0] = awgn_init_dbm0(nullptr, 1234567 + options_.noise_seed, options_.noise_dbm0);
        noise_[1] = awgn_init_dbm0(nullptr, 7654321 + options_.noise_seed, options_.noise_dbm0);
    }
}

Exchange::~Exchange() {
    for (awgn_state_s* n : noise_)
        if (n != nullptr) awgn_free(n);
}

void Exchange::attach(Class1Modem* a, Class1Modem* b) {
    a_ = a;
    b_ = b;
}

Class1Modem* Exchange::other(Class1Modem& modem) const { return &modem == a_ ? b_ : a_; }

// The modems call these from inside their command interpreter; the requests
// are carried out at the next block, never re-entering the interpreter.
void Exchange::dial(Class1Modem& modem, const std::string& number) {
    log_line(log_call, "%s: dialling \"%s\"", modem.name().c_str(), printable(number).c_str());
    dial_request_ = &modem;
}

void Exchange::answer(Class1Modem& modem) {
    log_line(log_call, "%s: answering", modem.name().c_str());
    answer_request_ = &modem;
}

void Exchange::hang_up(Class1Modem& modem) { hang_up_request_[&modem == a_ ? 0 : 1] = &modem; }

void Exchange::program_arrived() {
    // Each program that opens the port (after --keep, the next one too) gets
    // a call, unless one is already under way.
    if (options_.far_end != FarEnd::sender || (state_ != State::idle && state_ != State::over)) return;
    if (far_calls_ > 0 && far_calls_ >= options_.calls) return;
    start_far_call();
}

// The far sender's next call: its outcome, then the rings.
void Exchange::start_far_call() {
    if (far_calls_ > 0 && !options_.later_outcomes.empty()) {
        const std::size_t i = std::min<std::size_t>(far_calls_ - 1, options_.later_outcomes.size() - 1);
        options_.outcome = options_.later_outcomes[i];
    } else {
        options_.outcome = first_outcome_;
    }
    ++far_calls_;
    result_ = "no-call";
    far_hang_up_ = -1;
    if (options_.calls > 1) log_line(log_call, "line: the far fax machine places call %d", far_calls_);
    state_ = State::ringing_in;
    caller_ = nullptr;
    rings_ = 0;
    next_event_ = block_ + seconds(first_ring_s);
    give_up_ = next_event_ + seconds(ring_period_s * max_rings);
}

void Exchange::step() {
    ++block_;
    progress();
    audio();
}

void Exchange::start_call(Class1Modem& modem) {
    if (state_ == State::answering && answerer_ != &modem && options_.outcome == Outcome::answer) {
        caller_ = &modem;
        answerer_->answered();
        connect_modems(*answerer_);
        return;
    }
    if (state_ != State::idle && state_ != State::over) {
        // The line is in use (this modem is being rung, or the other is in a call).
        modem.busy();
        return;
    }
    caller_ = &modem;
    state_ = State::calling;
    result_ = "no-answer";
    if (calls_placed_ > 0 && !options_.later_outcomes.empty()) {
        const std::size_t i = std::min<std::size_t>(calls_placed_ - 1, options_.later_outcomes.size() - 1);
        options_.outcome = options_.later_outcomes[i];
    }
    ++calls_placed_;
    int wait = caller_->carrier_wait_seconds();
    give_up_ = block_ + seconds(wait > 0 ? wait : default_carrier_wait_s);
    next_event_ = -1;
    switch (options_.outcome) {
    case Outcome::no_dialtone: next_event_ = block_ + seconds(no_dialtone_after_s); return;
    case Outcome::busy: next_event_ = block_ + seconds(busy_after_s); return;
    case Outcome::no_answer: return;
    case Outcome::answer:
    case Outcome::hangup_after_b:
    case Outcome::hangup_in_page: break;
    }
    switch (options_.far_end) {
    case FarEnd::receiver: next_event_ = block_ + seconds(answer_after_s); break;
    case FarEnd::modem:
        state_ = State::ringing_in;
        rings_ = 0;
        next_event_ = block_;
        break;
    case FarEnd::sender:
        // The far machine is busy calling us.
        next_event_ = block_ + seconds(busy_after_s);
        options_.outcome = Outcome::busy;
        break;
    }
}

// The far end's file for this call: "%d" in the name given becomes the
// call's number (1, 2, ...), so that a line that stays up (--keep) keeps
// each call's pages apart; without it every call writes the one file.
std::string Exchange::call_file() const {
    std::string file = options_.file;
    const std::size_t at = file.find("%d");
    if (at != std::string::npos) file.replace(at, 2, std::to_string(calls_placed_ > 0 ? calls_placed_ : far_calls_));
    return file;
}

void Exchange::connect_far(FaxTerminal::Role role) {
    far_ = std::make_unique<FaxTerminal>(role, call_file(), options_.ident, options_.far_modems, options_.far_one_d,
                                         options_.far_ecm, options_.far_t6);
    far_on_hook_ = false;
    far_hang_up_ = -1;  // a hang-up planned in the call before is not this call's
    state_ = State::connected;
    a_on_hook_ = false;
    int delay = options_.delay_ms * sample_rate / 1000;
    to_far_.reset(delay);
    to_a_.reset(delay);
    log_line(log_call, "line: connected to the far fax machine (%s)",
             role == FaxTerminal::Role::receive ? "receiving" : "sending");
}

void Exchange::connect_modems(Class1Modem& answerer) {
    a_on_hook_ = b_on_hook_ = false;
    state_ = State::connected;
    next_event_ = give_up_ = -1;
    int delay = options_.delay_ms * sample_rate / 1000;
    to_far_.reset(delay);
    to_a_.reset(delay);
    other(answerer)->connected();
    log_line(log_call, "line: %s and %s connected", a_->name().c_str(), b_->name().c_str());
}

void Exchange::end_call(const std::string& result) {
    state_ = State::over;
    next_event_ = -1;
    give_up_ = -1;
    result_ = result;
    log_line(log_call, "line: call over (%s)", result.c_str());
    if (options_.far_end == FarEnd::sender && far_calls_ < options_.calls)
        next_far_call_ = block_ + seconds(next_call_after_s);
}

void Exchange::progress() {
    for (Class1Modem*& request : hang_up_request_) {
        if (request != nullptr) {
            Class1Modem& modem = *request;
            request = nullptr;
            take_hang_up(modem);
        }
    }
    if (dial_request_ != nullptr) {
        Class1Modem& modem = *dial_request_;
        dial_request_ = nullptr;
        start_call(modem);
    }
    if (answer_request_ != nullptr) {
        Class1Modem& modem = *answer_request_;
        answer_request_ = nullptr;
        take_answer(modem);
    }
    if (next_event_ >= 0 && block_ >= next_event_) {
        next_event_ = -1;
        event_due();
    }
    if (next_far_call_ >= 0 && block_ >= next_far_call_) {
        next_far_call_ = -1;
        if (state_ == State::over || state_ == State::idle) start_far_call();
    }
    if (give_up_ >= 0 && block_ >= give_up_) {
        give_up_ = next_event_ = -1;
        give_up();
    }
    if (state_ == State::connected && far_ != nullptr && !far_on_hook_) watch_far_end();
}

void Exchange::take_hang_up(Class1Modem& modem) {
    (&modem == a_ ? a_on_hook_ : b_on_hook_) = true;
    if (state_ == State::calling && &modem == caller_) {
        state_ = State::idle;
        next_event_ = give_up_ = -1;
    } else if (state_ == State::answering && &modem == answerer_) {
        state_ = State::idle;
        give_up_ = -1;
    } else if (state_ == State::ringing_in && &modem == caller_) {
        log_line(log_call, "%s: hung up before the call was answered", modem.name().c_str());
        state_ = State::idle;
        next_event_ = give_up_ = -1;
    } else if (state_ == State::connected) {
        log_line(log_call, "%s: hung up", modem.name().c_str());
        if (far_ != nullptr) {
            far_->terminate();
            if (result_ != "hangup") result_ = far_->report().completion == T30_ERR_OK ? "ok" : "failed";
            end_call(result_);
        } else if (a_on_hook_ && b_on_hook_) {
            end_call("ok");
        }
    }
}

void Exchange::take_answer(Class1Modem& modem) {
    Class1Modem* rung = caller_ != nullptr ? other(*caller_) : a_;
    if (state_ == State::ringing_in && &modem == rung) {
        modem.answered();
        if (options_.far_end == FarEnd::sender)
            connect_far(FaxTerminal::Role::send);
        else
            connect_modems(modem);
        next_event_ = give_up_ = -1;
    } else if (options_.far_end == FarEnd::modem && (state_ == State::idle || state_ == State::over)) {
        state_ = State::answering;
        answerer_ = &modem;
        int wait = modem.carrier_wait_seconds();
        give_up_ = block_ + seconds(wait > 0 ? wait : default_carrier_wait_s);
    } else {
        modem.no_carrier();
    }
}

// The next ring, or the outcome of a call being placed.
void Exchange::event_due() {
    if (state_ == State::ringing_in) {
        Class1Modem* rung = caller_ != nullptr ? other(*caller_) : a_;
        ++rings_;
        log_line(log_call, "%s: ring %d", rung->name().c_str(), rings_);
        rung->ring();
        next_event_ = block_ + seconds(ring_period_s);
        return;
    }
    if (state_ != State::calling) return;
    give_up_ = -1;
    switch (options_.outcome) {
    case Outcome::no_dialtone:
        log_line(log_call, "line: no dial tone");
        caller_->no_dialtone();
        state_ = State::idle;
        result_ = "no-dialtone";
        break;
    case Outcome::busy:
        log_line(log_call, "line: busy");
        caller_->busy();
        state_ = State::idle;
        result_ = "busy";
        break;
    default:
        connect_far(FaxTerminal::Role::receive);
        caller_->connected();
        break;
    }
}

// Nobody answered in time, or no call came to a modem that answered.
void Exchange::give_up() {
    if (state_ == State::answering) {
        log_line(log_call, "%s: no call to answer", answerer_->name().c_str());
        answerer_->no_carrier();
        state_ = State::idle;
    } else if (caller_ != nullptr) {
        log_line(log_call, "%s: no answer", caller_->name().c_str());
        caller_->no_carrier();
        state_ = State::idle;
        result_ = "no-answer";
    } else {
        log_line(log_call, "line: the calling fax machine gave up after %d rings", rings_);
        end_call("no-answer");
    }
}

// hangup-in-page: the page to cut is on its way. A sending far end has its
// CFR (page 1 follows); a receiving one has taken the pages before
// --cut-page (after phase B for page 1).
bool Exchange::page_to_cut_started() const {
    if (options_.far_end != FarEnd::receiver) return far_->confirmed();
    if (options_.cut_page <= 1) return far_->phase_b_passed();
    return far_->report().pages >= options_.cut_page - 1;
}

void Exchange::watch_far_end() {
    if (options_.outcome == Outcome::hangup_after_b && far_->phase_b_passed()) {
        log_line(log_call, "line: the far fax machine hangs up after phase B");
        far_->terminate();
        far_on_hook_ = true;
        result_ = "hangup";
    } else if (options_.outcome == Outcome::hangup_in_page && far_hang_up_ < 0 && page_to_cut_started()) {
        far_hang_up_ =
            block_ + seconds(options_.far_end == FarEnd::receiver ? receive_cut_after_s : hangup_in_page_after_s);
    } else if (far_hang_up_ >= 0 && block_ >= far_hang_up_) {
        log_line(log_call, "line: the far fax machine hangs up during the page");
        far_->terminate();
        far_on_hook_ = true;
        result_ = "hangup";
    } else if (far_->report().finished) {
        log_line(log_call, "line: the far fax machine hung up");
        far_on_hook_ = true;
    }
}

void Exchange::audio() {
    int16_t from_a[block_samples];
    int16_t from_far[block_samples] = {};
    a_->transmit(from_a, block_samples);
    if (b_ != nullptr)
        b_->transmit(from_far, block_samples);
    else if (state_ == State::connected && far_ != nullptr && !far_on_hook_)
        far_->transmit(from_far, block_samples);

    if (state_ != State::connected) {
        int16_t silence[block_samples] = {};
        a_->receive(silence, block_samples);
        if (b_ != nullptr) {
            int16_t more_silence[block_samples] = {};
            b_->receive(more_silence, block_samples);
        }
        return;
    }
    to_far_.pass(from_a, block_samples);
    to_a_.pass(from_far, block_samples);
    if (options_.noise) {
        add_noise(from_a, block_samples, noise_[0]);
        add_noise(from_far, block_samples, noise_[1]);
    }
    if (b_ != nullptr)
        b_->receive(from_a, block_samples);
    else if (far_ != nullptr && !far_on_hook_)
        far_->receive(from_a, block_samples);
    a_->receive(from_far, block_samples);
}

CallSummary Exchange::summary() const {
    CallSummary s;
    s.result = result_;
    if (far_ != nullptr) {
        const FaxReport& r = far_->report();
        s.pages = r.pages;
        s.bit_rate = r.bit_rate;
        s.resolution = resolution_name(r.y_resolution);
        s.remote_id = r.remote_id;
        s.completion = r.completion;
        s.completion_text = r.completion_text;
        if (result_ != "hangup") s.result = r.finished && r.completion == T30_ERR_OK ? "ok" : "failed";
    }
    s.ok = s.result == "ok";
    return s;
}

}  // namespace kivo::line

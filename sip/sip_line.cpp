#include "sip/sip_line.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

#include "line/log.h"
#include "settings/log_limit.h"
#include "sip/channel.h"
#include "sip/media_socket.h"
#include "sip/sdp_offer_answer.h"
#include "sip/sip_stack.h"

namespace kivo::sip {

namespace {

constexpr long ticks_per_second = 1000 / line::block_ms;
// A ringing call rings its channel again this often.
constexpr long ring_every = 5 * ticks_per_second;
// A T.38 offer not answered by then (refused, or lost) leaves the call on
// G.711. It covers a far end's 491 and our offer's repetition after it.
constexpr long t38_answer_wait = 6 * ticks_per_second;
// When the program hangs up in a call, the media the modem still has going
// out (its last T.38 packets, paced; the last audio, which the far end
// plays out later) are sent before the BYE: the call ends once the channel
// has sent nothing but silence for this long, or at the latest after the
// second bound.
constexpr long hang_up_quiet = 300 / line::block_ms;
constexpr long hang_up_wait = 2 * ticks_per_second;
// From dropping a registration the server lost to asking for a new one:
// the old one's removal (a REGISTER with expiry 0, with its challenge)
// goes first, so that the server never takes it after the new one.
constexpr long reregister_pause = 2 * ticks_per_second;
enum class State { idle, ringing, dialing, call };

const char* state_name(State s) {
    switch (s) {
    case State::idle: return "idle";
    case State::ringing: return "ringing";
    case State::dialing: return "dialing";
    case State::call: return "call";
    }
    return "idle";
}

const char* media_word(Media m) {
    switch (m) {
    case Media::none: return "none";
    case Media::audio: return "audio";
    case Media::t38: return "t38";
    }
    return "none";
}

// How a call that ends is reported to the program that placed it.
enum class Ending { far_end, by_program, no_answer, failed };

// host and port of "address[:port]" or "[v6]:port"; port -1 when none.
bool split_address(const std::string& text, std::string& host, int& port) {
    port = -1;
    std::string rest;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
    } else {
        const std::size_t colon = text.find(':');
        host = text.substr(0, colon);
        rest = colon == std::string::npos ? "" : text.substr(colon);
    }
    if (rest.empty()) return !host.empty();
    if (rest[0] != ':' || rest.size() < 2) return false;
    port = std::atoi(rest.c_str() + 1);
    return !host.empty() && port >= 0 && port <= 65535;
}

// The channel's media on their way to the socket, noting whether anything
// but silence went out: a T.38 datagram, or an audio frame that is not the
// encoding of a silent line (A-law 0xd5 or 0x55, mu-law 0xff or 0x7f).
class SentWatch : public MediaOut {
public:
    void to(MediaOut* out) { out_ = out; }
    void send_audio(const uint8_t* frame, std::size_t size) override {
        for (std::size_t i = 0; i < size && !signal_; ++i)
            signal_ = frame[i] != 0xd5 && frame[i] != 0x55 && frame[i] != 0xff && frame[i] != 0x7f;
        out_->send_audio(frame, size);
    }
    void send_udptl(const uint8_t* datagram, std::size_t size) override {
        signal_ = true;
        out_->send_udptl(datagram, size);
    }
    // Whether a signal went out since the last call.
    bool take_signal() { return std::exchange(signal_, false); }

private:
    MediaOut* out_ = nullptr;
    bool signal_ = false;
};

}  // namespace

std::string sip_number(const std::string& dial_string) {
    std::string out;
    for (char c : dial_string) {
        if ((c >= '0' && c <= '9') || c == '*' || c == '#' || c == '+') {
            out += c;
        } else if (std::strchr("TtPpWw,!@;- ()", c) == nullptr) {
            return {};
        }
    }
    return out.size() <= 64 ? out : std::string();
}

struct SipLine::Slot {
    int index = 0;
    std::unique_ptr<MediaSocket> socket;
    SentWatch sent;        // between the channel and the socket
    long last_signal = 0;  // the tick a signal last went out
    long hang_up_by = 0;   // the program hung up: the call ends by then
    std::unique_ptr<Channel> channel;
    std::unique_ptr<SdpNegotiation> sdp;  // of the call's last offer
    SipCall* call = nullptr;
    State state = State::idle;
    bool incoming = false;
    std::string caller, called;
    NegotiatedMedia agreed;  // not yet applied while the call is being set up
    bool have_agreed = false;
    Ending ending = Ending::far_end;
    long next_ring = 0;
    int rings = 0;
    long dial_deadline = 0;
    // The answering side's modem waits with its answer tone until T.38 is
    // agreed or refused, so that it starts the fax on the media it ends on.
    bool answer_held = false;
    long t38_deadline = 0;     // an offer of T.38 is waiting for its answer
    bool t38_settled = false;  // T.38 is on, or was refused: no more offers
    // Requests the modem made from inside its engine, carried out at the
    // next tick.
    bool want_dial = false, want_answer = false, want_hang_up = false;
    // The call cannot go on (no media agreed): ended at the next tick, as
    // libre's handlers must not free the call they report on.
    bool end_pending = false;
    std::string number;
    // What was last reported, so that only changes are.
    State shown_state = State::idle;
    Media shown_media = Media::none;
};

struct SipLine::Impl {
    SipConfig config;
    LineEvents events;
    std::unique_ptr<SipStack> stack;
    std::vector<std::unique_ptr<Slot>> slots;
    std::string media_address;
    long tick = 0;
    int last_registration = -1;
    bool closing = false;
    // Calls refused for where they came from: the first from an address
    // logged at once, the rest counted and told once a minute, so that a
    // flood of INVITEs is a few lines.
    LogLimit refusals{LogLimitPolicy{.lines_per_window = 1}};

    std::int64_t now_ms() const { return static_cast<std::int64_t>(tick) * line::block_ms; }

    void on_refused(const std::string& source) {
        const std::string address = source.substr(0, source.rfind(':'));
        if (refusals.take(address, now_ms()))
            line::log_line(line::log_call, "sip: a call from %s refused: neither SipServer nor on SipAllow",
                           source.c_str());
    }

    void report_refusals() {
        for (const LogLimit::Dropped& d : refusals.due(now_ms()))
            line::log_line(line::log_call, "sip: %ld more call%s from %s refused in %lld s", d.count,
                           d.count == 1 ? "" : "s", d.kind.c_str(), static_cast<long long>(d.window_ms / 1000));
    }
    long next_keep_alive = 0;  // the tick the next keep-alive goes out
    long reregister_at = 0;    // the tick a lost registration is asked for again (0: none)
    bool server_silent = false;

    Slot* slot_of(const SipCall& call) {
        for (auto& s : slots)
            if (s->call == &call) return s.get();
        return nullptr;
    }
    Slot* slot_of(const line::Class1Modem& modem) {
        for (auto& s : slots)
            if (&s->channel->modem() == &modem) return s.get();
        return nullptr;
    }

    LocalMedia local(const Slot& s) const {
        LocalMedia l;
        l.address = media_address;
        l.audio_port = s.socket->audio_port();
        l.udptl_port = s.socket->udptl_port();
        l.t38 = config.t38;
        return l;
    }

    void report(Slot& s) {
        const Media media = s.channel->media();
        if (s.state == s.shown_state && media == s.shown_media) return;
        s.shown_state = s.state;
        s.shown_media = media;
        if (events.channel) events.channel(s.index, state_name(s.state), media_word(media), s.caller, s.called);
    }

    // The agreed media to the channel and its socket.
    void apply(Slot& s, const NegotiatedMedia& m) {
        s.socket->use(m);
        s.channel->agree(m.alaw, static_cast<std::size_t>(m.max_datagram), m.t38_version,
                         m.redundancy ? config.redundancy : 0);
        s.channel->set_media(m.kind == MediaKind::t38 ? Media::t38 : Media::audio);
        if (m.kind == MediaKind::t38) {
            s.t38_settled = true;
            s.t38_deadline = 0;
        }
        // The caller listens for the far end's fax tones to switch to T.38
        // itself when the far end does not.
        s.channel->listen_for_fax_tones(m.kind == MediaKind::audio && !s.incoming && config.t38 && !s.t38_settled);
    }

    void reset(Slot& s) {
        s.channel->set_media(Media::none);
        s.socket->use(NegotiatedMedia{});
        s.call = nullptr;
        s.sdp.reset();
        s.state = State::idle;
        s.incoming = false;
        s.caller.clear();
        s.called.clear();
        s.have_agreed = false;
        s.end_pending = false;
        s.rings = 0;
        s.t38_deadline = 0;
        s.answer_held = false;
        s.t38_settled = false;
        s.hang_up_by = 0;
        s.ending = Ending::far_end;
    }

    // The held answer tone starts, on the media now agreed.
    void release_answer(Slot& s) {
        if (!s.answer_held) return;
        s.answer_held = false;
        s.channel->modem().answered();
    }

    void offer_t38(Slot& s) {
        if (s.call == nullptr || s.state != State::call || s.t38_settled || s.t38_deadline != 0) return;
        s.sdp = std::make_unique<SdpNegotiation>(local(s));
        const std::string offer = s.sdp->offer(MediaKind::t38);
        if (offer.empty() || !stack->modify(*s.call, offer)) {
            s.t38_settled = true;
            release_answer(s);
            return;
        }
        line::log_line(line::log_call, "%s: offering T.38", s.channel->name().c_str());
        s.t38_deadline = tick + t38_answer_wait;
    }

    // SIP events.
    void on_registration(int status, const std::string& reason) {
        // Printable and at most 200 bytes, as kivod takes it.
        std::string shown = line::printable(reason);
        if (shown.size() > 200) shown.resize(200);
        if (status == 200) {
            if (last_registration != 200)
                line::log_line(line::log_error, "registered at %s as %s", config.server.c_str(), config.user.c_str());
        } else {
            const std::string what =
                status == 0 ? "no answer (" + shown + ")" : std::to_string(status) + (shown.empty() ? "" : " ") + shown;
            line::log_line(line::log_error, "registration at %s as %s failed: %s; tried again later",
                           config.server.c_str(), config.user.c_str(), what.c_str());
        }
        // Reported on a change and on every failure.
        if (events.registration && (status != 200 || last_registration != 200)) events.registration(status, shown);
        if (status == 200 && last_registration == 200 && events.confirmed) events.confirmed();
        if (status == 200) server_silent = false;
        last_registration = status;
    }

    // The server's answer to the keep-alive (0: none came). A server that
    // went silent, or answers that it does not know the registered line
    // (it restarted and lost its registrations), gets a new registration
    // at once; any other answer confirms the registration.
    void on_keep_alive(int status) {
        if (closing) return;
        if (status == 0) {
            if (!server_silent) {
                line::log_line(line::log_error, "the server at %s does not answer; registering again once it does",
                               config.server.c_str());
                if (events.registration) events.registration(0, "server silent");
                last_registration = 0;
            }
            server_silent = true;
            return;
        }
        const bool unknown = status == 404 || status == 410 || status == 480;
        if (server_silent || (unknown && last_registration == 200)) {
            line::log_line(line::log_error, "the server at %s %s; registering again", config.server.c_str(),
                           server_silent ? "answers again" : "no longer knows the line");
            if (events.registration && !server_silent) events.registration(0, "lost by the server");
            server_silent = false;
            last_registration = 0;
            stack->unregister();
            reregister_at = tick + reregister_pause;
            return;
        }
        if (last_registration == 200 && events.confirmed) events.confirmed();
    }

    // Keep-alives every SipKeepAlive seconds, and a registration asked for
    // again once its pause is over.
    void keep_registered() {
        if (closing) return;
        if (reregister_at != 0 && tick >= reregister_at) {
            reregister_at = 0;
            std::string error;
            if (!stack->register_at(config.server, config.user, config.password, error))
                line::log_line(line::log_error, "%s", error.c_str());
            next_keep_alive = tick + config.keep_alive_s * ticks_per_second;
            return;
        }
        if (reregister_at != 0 || tick < next_keep_alive) return;
        next_keep_alive = tick + config.keep_alive_s * ticks_per_second;
        stack->keep_alive();
    }

    void on_incoming(SipCall& call) {
        // The last free channel rings: kivod sends on the first free port,
        // so a call coming in while a job starts does not ring the channel
        // the job is about to dial on (the call would be lost to a 480 and
        // the job's attempt spent) unless no other channel is free.
        Slot* free = nullptr;
        for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
            Slot& s = **it;
            if (s.state == State::idle && s.call == nullptr && s.channel->port().program_present()) {
                free = &s;
                break;
            }
        }
        if (free == nullptr || closing) {
            line::log_line(line::log_call, "a call from \"%s\" to \"%s\" refused: no channel free", call.caller.c_str(),
                           call.called.c_str());
            stack->reject(call, 486, "Busy Here");
            return;
        }
        Slot& s = *free;
        s.call = &call;
        s.state = State::ringing;
        s.incoming = true;
        s.caller = call.caller;
        s.called = call.called;
        s.next_ring = tick;
        line::log_line(line::log_call, "%s: a call from \"%s\" to \"%s\"", s.channel->name().c_str(), s.caller.c_str(),
                       s.called.c_str());
        report(s);
    }

    std::string on_offer(SipCall& call, const std::string& sdp) {
        Slot* s = slot_of(call);
        if (s == nullptr) return {};
        if (sdp.empty() && s->state == State::call) {
            // A re-INVITE with no offer (a session refresh): ours is the
            // media as they are, and the far end answers it in the ACK.
            s->sdp = std::make_unique<SdpNegotiation>(local(*s));
            return s->sdp->offer(s->channel->media() == Media::t38 ? MediaKind::t38 : MediaKind::audio);
        }
        SdpNegotiation n(local(*s));
        std::string answer, error;
        NegotiatedMedia m;
        if (!n.answer(sdp, answer, m, error)) {
            line::log_line(line::log_call, "%s: new media offered and refused: %s", s->channel->name().c_str(),
                           error.c_str());
            return {};
        }
        if (s->state == State::call) {
            // The far end went first: no offer of ours crosses it.
            if (m.kind == MediaKind::t38) s->t38_settled = true;
            apply(*s, m);
            if (m.kind == MediaKind::t38) release_answer(*s);
            report(*s);
        } else {
            s->agreed = m;
            s->have_agreed = true;
        }
        return answer;
    }

    void on_answer(SipCall& call, const std::string& sdp) {
        Slot* s = slot_of(call);
        if (s == nullptr || s->sdp == nullptr) return;
        NegotiatedMedia m;
        std::string error;
        const bool t38_offer = s->t38_deadline != 0;
        if (!s->sdp->take_answer(sdp, m, error)) {
            if (t38_offer) {
                line::log_line(line::log_call, "%s: %s; the fax goes on as G.711", s->channel->name().c_str(),
                               error.c_str());
                s->t38_deadline = 0;
                s->t38_settled = true;
                s->channel->listen_for_fax_tones(false);
                release_answer(*s);
            } else if (s->state == State::call) {
                // An answer to our offer in a session refresh: the media
                // stay as they are.
                line::log_line(line::log_call, "%s: %s; the media stay as they are", s->channel->name().c_str(),
                               error.c_str());
            } else {
                line::log_line(line::log_call, "%s: %s", s->channel->name().c_str(), error.c_str());
                s->end_pending = true;
            }
            return;
        }
        if (s->state == State::call) {
            apply(*s, m);
            release_answer(*s);
            report(*s);
        } else {
            s->agreed = m;
            s->have_agreed = true;
        }
    }

    void on_established(SipCall& call) {
        Slot* s = slot_of(call);
        if (s == nullptr) return;
        if (!s->have_agreed) {
            line::log_line(line::log_call, "%s: the call is up with no media agreed", s->channel->name().c_str());
            s->end_pending = true;
            return;
        }
        s->state = State::call;
        apply(*s, s->agreed);
        line::log_line(line::log_call, "%s: the call is up", s->channel->name().c_str());
        if (s->incoming && config.t38 && s->agreed.kind == MediaKind::audio) {
            // T.38 first, the answer tone after.
            s->answer_held = true;
            report(*s);
            offer_t38(*s);
            return;
        }
        if (s->incoming) {
            s->channel->modem().answered();
        } else {
            s->channel->modem().connected();
        }
        report(*s);
    }

    void on_closed(SipCall& call, int status) {
        Slot* s = slot_of(call);
        if (s == nullptr) return;
        line::log_line(line::log_call, "%s: the call ended%s%s", s->channel->name().c_str(),
                       status != 0 ? " with status " : "", status != 0 ? std::to_string(status).c_str() : "");
        line::Class1Modem& modem = s->channel->modem();
        const State was = s->state;
        const Ending ending = s->ending;
        const bool incoming = s->incoming;
        reset(*s);
        if (ending == Ending::by_program) {
            // The program asked for it and knows.
        } else if (ending == Ending::no_answer) {
            if (was == State::dialing && events.dialled) events.dialled(s->index, 0);
            modem.no_answer();
        } else if (ending == Ending::failed) {
            // Our side could not go on with the call (no media agreed).
            modem.no_carrier();
        } else if (was == State::dialing) {
            if (events.dialled) events.dialled(s->index, status);
            if (status == 486 || status == 600)
                modem.busy();
            else if (status == 408 || status == 480 || status == 487)
                modem.no_answer();
            else
                modem.no_carrier();
        } else if (was == State::call) {
            modem.line_dropped();
        } else if (was == State::ringing && incoming) {
            // The caller gave up while it rang; a modem waiting for rings
            // sees no more of them.
        }
        report(*s);
    }

    // Ends a call from our side.
    void end(Slot& s, Ending ending) {
        if (s.call == nullptr) return;
        s.ending = ending;
        stack->hang_up(*s.call);  // closes the call at once (on_closed)
    }

    void take_requests(Slot& s) {
        if (s.end_pending) {
            s.end_pending = false;
            end(s, Ending::failed);
        }
        if (s.want_hang_up) {
            s.want_hang_up = false;
            s.want_dial = false;
            s.want_answer = false;
            // A modem put on hook while a call rings (a program's reset)
            // leaves the call ringing: another command may answer it. A
            // call up ends once what the modem still sends has gone out.
            if (s.call != nullptr && s.state == State::call && s.channel->media() != Media::none) {
                if (s.hang_up_by == 0) {
                    s.hang_up_by = tick + hang_up_wait;
                    s.ending = Ending::by_program;
                }
            } else if (s.call != nullptr && !(s.state == State::ringing && s.incoming)) {
                end(s, Ending::by_program);
            }
        }
        if (s.want_dial) {
            s.want_dial = false;
            place_call(s);
        }
        if (s.want_answer) {
            s.want_answer = false;
            answer_call(s);
        }
    }

    void place_call(Slot& s) {
        line::Class1Modem& modem = s.channel->modem();
        const std::string number = sip_number(s.number);
        if (s.state != State::idle || s.call != nullptr || number.empty() || closing) {
            if (number.empty())
                line::log_line(line::log_call, "%s: \"%s\" is no number to call", s.channel->name().c_str(),
                               line::printable(s.number).c_str());
            modem.no_carrier();
            return;
        }
        s.sdp = std::make_unique<SdpNegotiation>(local(s));
        const std::string offer = s.sdp->offer(MediaKind::audio);
        std::string error;
        SipCall* call = offer.empty() ? nullptr : stack->call("sip:" + number + "@" + config.server, offer, error);
        if (call == nullptr) {
            line::log_line(line::log_error, "%s: %s", s.channel->name().c_str(), error.c_str());
            s.sdp.reset();
            modem.no_carrier();
            return;
        }
        s.call = call;
        s.state = State::dialing;
        s.incoming = false;
        s.called = number;
        const int wait = modem.carrier_wait_seconds();
        s.dial_deadline = tick + (wait > 0 ? wait : 60) * ticks_per_second;
        line::log_line(line::log_call, "%s: calling sip:%s@%s", s.channel->name().c_str(), number.c_str(),
                       config.server.c_str());
        report(s);
    }

    void answer_call(Slot& s) {
        line::Class1Modem& modem = s.channel->modem();
        if (s.state != State::ringing || s.call == nullptr) {
            modem.no_carrier();
            return;
        }
        s.sdp = std::make_unique<SdpNegotiation>(local(s));
        std::string answer, error;
        if (s.call->remote_sdp.empty()) {
            // An INVITE without an offer: ours goes in the 200, the far
            // end's answer comes in the ACK.
            answer = s.sdp->offer(MediaKind::audio);
        } else if (s.sdp->answer(s.call->remote_sdp, answer, s.agreed, error)) {
            s.have_agreed = true;
        } else {
            line::log_line(line::log_call, "%s: the call's media refused: %s", s.channel->name().c_str(),
                           error.c_str());
            stack->reject(*s.call, 488, "Not Acceptable Here");
            modem.no_carrier();
            return;
        }
        stack->answer(*s.call, answer);
    }

    void step(Slot& s) {
        if (s.sent.take_signal()) s.last_signal = tick;
        take_requests(s);
        if (s.hang_up_by != 0 && (tick - s.last_signal >= hang_up_quiet || tick >= s.hang_up_by)) {
            line::log_line(line::log_call, "%s: %s", s.channel->name().c_str(),
                           tick >= s.hang_up_by ? "the media still going out after the hang-up are cut off"
                                                : "the media have gone out: hanging up");
            end(s, Ending::by_program);
            return;
        }
        if (s.state == State::ringing && s.call != nullptr && !s.channel->port().program_present()) {
            // The program left the channel: nobody is there to answer.
            stack->reject(*s.call, 480, "Temporarily Unavailable");
            return;
        }
        if (s.state == State::ringing && tick >= s.next_ring) {
            // The caller's number and the number called after every ring,
            // not only the first as a modem on a telephone line shows them,
            // so that a receiver still setting up its modem at the first
            // ring learns them from the next.
            ++s.rings;
            s.channel->modem().ring(s.caller, s.called);
            s.next_ring = tick + ring_every;
        }
        if (s.state == State::dialing && tick >= s.dial_deadline) {
            line::log_line(line::log_call, "%s: no answer", s.channel->name().c_str());
            end(s, Ending::no_answer);
        }
        if (s.state == State::call && !s.incoming && !s.t38_settled && s.t38_deadline == 0 &&
            s.channel->media() == Media::audio && s.channel->fax_tone_heard())
            offer_t38(s);
        if (s.t38_deadline != 0 && tick >= s.t38_deadline) {
            line::log_line(line::log_call, "%s: the T.38 offer was refused or not answered; the fax goes on as G.711",
                           s.channel->name().c_str());
            s.t38_deadline = 0;
            s.t38_settled = true;
            s.channel->listen_for_fax_tones(false);
            release_answer(s);
        }
    }
};

SipLine::SipLine(SipConfig config, LineEvents events) : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
    impl_->events = std::move(events);
    Impl* impl = impl_.get();
    impl_->stack = std::make_unique<SipStack>(SipHandlers{
        .registration = [impl](int status, const std::string& reason) { impl->on_registration(status, reason); },
        .incoming = [impl](SipCall& call) { impl->on_incoming(call); },
        .offer = [impl](SipCall& call, const std::string& sdp) { return impl->on_offer(call, sdp); },
        .answer = [impl](SipCall& call, const std::string& sdp) { impl->on_answer(call, sdp); },
        .established = [impl](SipCall& call) { impl->on_established(call); },
        .keep_alive = [impl](int status) { impl->on_keep_alive(status); },
        .closed = [impl](SipCall& call, int status) { impl->on_closed(call, status); },
        .allowed = [impl](const std::string& address,
                          int port) { return sip_source_listed(impl->config.allow, address, port); },
        .refused = [impl](const std::string& source) { impl->on_refused(source); },
    });
}

SipLine::~SipLine() {
    // The channels and their sockets go before the SIP stack, which closes
    // libre with the last of its users: a call the stack still holds finds
    // no channel to report to.
    impl_->slots.clear();
    impl_->stack.reset();
}

bool SipLine::open(const std::string& links_dir, std::string& error) {
    Impl& impl = *impl_;
    std::string host;
    int port = 5060;
    if (!split_address(impl.config.listen, host, port)) {
        error = "SipListen: " + impl.config.listen + " is no address";
        return false;
    }
    if (port < 0) port = 5060;
    // libre's SIP names its own address in Via and Contact, so it is bound
    // to one: for "all addresses", the one this machine reaches others
    // from. The media go to the same address.
    if (host == "0.0.0.0" || host == "::") {
        host = SipStack::source_address(host == "::");
        line::log_line(line::log_call, "SIP and media on %s", host.c_str());
    }
    if (!impl.stack->start(host, port, error)) return false;
    impl.media_address = host;
    line::CallControl& calls = *this;
    for (int i = 0; i < impl.config.channels; ++i) {
        auto slot = std::make_unique<Slot>();
        Slot* s = slot.get();
        s->index = i;
        s->socket = std::make_unique<MediaSocket>(
            [s](uint16_t seq, const uint8_t* payload, std::size_t size) { s->channel->audio_in(seq, payload, size); },
            [s](const uint8_t* datagram, std::size_t size) { s->channel->udptl_in(datagram, size); });
        ChannelSettings settings;
        settings.playout_ms = impl.config.playout_ms;
        settings.redundancy = impl.config.redundancy;
        s->sent.to(s->socket.get());
        s->channel = std::make_unique<Channel>("sip" + std::to_string(i), calls, s->sent, settings);
        const std::string link = links_dir + "/sip" + std::to_string(i);
        if (!s->socket->open(host, error, impl.config.media_low, impl.config.media_high) ||
            !s->channel->open(link, error))
            return false;
        links_.push_back(link);
        impl.slots.push_back(std::move(slot));
    }
    if (!impl.stack->register_at(impl.config.server, impl.config.user, impl.config.password, error)) return false;
    impl.next_keep_alive = impl.tick + impl.config.keep_alive_s * ticks_per_second;
    return true;
}

void SipLine::tick() {
    Impl& impl = *impl_;
    ++impl.tick;
    impl.report_refusals();
    for (auto& s : impl.slots) {
        // What the far end sent since the last tick, just before the
        // channel plays it out.
        s->socket->receive();
        s->channel->tick();
        impl.step(*s);
        impl.report(*s);
    }
    impl.keep_registered();
}

void SipLine::close() {
    impl_->closing = true;
    for (auto& s : impl_->slots) {
        if (s->call == nullptr) continue;
        if (s->state == State::ringing && s->incoming)
            impl_->stack->reject(*s->call, 480, "Temporarily Unavailable");
        else
            impl_->end(*s, Ending::by_program);
    }
    impl_->stack->unregister();
}

void SipLine::dial(line::Class1Modem& modem, const std::string& number) {
    if (Slot* s = impl_->slot_of(modem)) {
        s->number = number;
        s->want_dial = true;
    }
}

void SipLine::answer(line::Class1Modem& modem) {
    if (Slot* s = impl_->slot_of(modem)) s->want_answer = true;
}

void SipLine::hang_up(line::Class1Modem& modem) {
    if (Slot* s = impl_->slot_of(modem)) s->want_hang_up = true;
}

}  // namespace kivo::sip

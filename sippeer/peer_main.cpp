// kivosip-peer: a fax machine on a SIP line for testing the system's own
// SIP line against. It registers at a SIP server, calls a number or answers
// one call, and sends or receives one TIFF with the fax engine's own
// terminals (its T.30, over G.711 or T.38), with loss and jitter made on
// the way out. One result line on stdout; exit 0 only when the fax
// completed, 1 when it did not, 2 on bad options.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "line/log.h"
#include "sippeer/fax_end.h"
#include "sippeer/media_path.h"
#include "sippeer/peer_options.h"
#include "sippeer/session_description.h"

// libre last: its macros upset the standard headers included after it.
extern "C" {
#include <re.h>
}

namespace kivo::sippeer {
namespace {

constexpr uint64_t tick_ms = 5;              // media and held datagrams
constexpr uint64_t hang_up_after_ms = 2000;  // from the fax's end: its last packets still go
constexpr uint64_t drain_ms = 500;           // for the BYE and the unregistration
constexpr uint32_t register_expires_s = 600;
// The hang-up asked for by --bye-after-pages comes this long into the
// next page: well into its image for a page of text at any rate.
constexpr uint64_t into_next_page_ms = 3000;
constexpr uint64_t into_first_page_ms = 6000;  // from the negotiation: past the training

void note(const char* format, const std::string& text) {
    std::fprintf(stderr, "kivosip-peer: ");
    std::fprintf(stderr, format, text.c_str());
    std::fputc('\n', stderr);
}

std::string body_of(const sip_msg* msg) {
    if (msg == nullptr || msg->mb == nullptr) return {};
    std::size_t left = mbuf_get_left(msg->mb);
    if (left > max_sdp_bytes) left = max_sdp_bytes + 1;  // refused as too long
    return std::string(reinterpret_cast<const char*>(mbuf_buf(msg->mb)), left);
}

std::string reason_of(const sip_msg* msg) {
    if (msg == nullptr) return {};
    return std::to_string(msg->scode) + " " + line::printable(std::string_view(msg->reason.p, msg->reason.l));
}

mbuf* buffer_of(const std::string& text) {
    mbuf* mb = mbuf_alloc(text.size() + 1);
    if (mb == nullptr) return nullptr;
    mbuf_write_mem(mb, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    mb->pos = 0;
    return mb;
}

class Peer {
public:
    explicit Peer(const PeerOptions& o)
        : o_(o),
          fax_(FaxSettings{o.sending(), o.sending(), o.sending() ? o.send_file : o.receive_file, o.ecm, o.verbosity},
               [this](const uint8_t* ifp, std::size_t size, int count) { media_.send_ifp(ifp, size, count); }),
          media_(o, fax_) {
        tmr_init(&tick_);
        tmr_init(&limit_);
        tmr_init(&drain_);
    }
    ~Peer() {
        tmr_cancel(&tick_);
        tmr_cancel(&limit_);
        tmr_cancel(&drain_);
        mem_deref(sess_);
        mem_deref(reg_);
        mem_deref(sock_);
        if (stack_ != nullptr) sip_close(stack_, true);
        mem_deref(stack_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // 0 when started; else the exit status.
    int start() {
        sa server{};
        if (sa_decode(&server, o_.server.c_str(), o_.server.size()) != 0 || sa_af(&server) != AF_INET) {
            note("--server takes an IPv4 address and a port: %s", line::printable(o_.server));
            return 2;
        }
        sa local{};
        if (sa_decode(&local, o_.listen.c_str(), o_.listen.size()) != 0 || sa_af(&local) != AF_INET) {
            note("--listen takes an IPv4 address and a port: %s", line::printable(o_.listen));
            return 2;
        }
        host_ = address_of(local);
        std::string error;
        int err = sip_alloc(&stack_, nullptr, 32, 32, 32, "kivosip-peer", nullptr, nullptr);
        if (err == 0) err = sip_transp_add(stack_, SIP_TRANSP_UDP, &local);
        if (err == 0) err = sipsess_listen(&sock_, stack_, 32, on_connect, this);
        if (err != 0) {
            note("cannot listen for SIP: %s", std::strerror(err));
            return 1;
        }
        if (!media_.open(host_, error)) {
            note("%s", error);
            return 1;
        }
        const std::string registrar = "sip:" + o_.server;
        const std::string aor = "sip:" + o_.user + "@" + o_.server;
        err =
            sipreg_register(&reg_, stack_, registrar.c_str(), aor.c_str(), nullptr, aor.c_str(), register_expires_s,
                            o_.user.c_str(), nullptr, 0, 0, on_auth, this, false, on_register, this, nullptr, nullptr);
        if (err != 0) {
            note("cannot register: %s", std::strerror(err));
            return 1;
        }
        tmr_start(&tick_, tick_ms, on_tick, this);
        tmr_start(&limit_, static_cast<uint64_t>(o_.timeout_s) * 1000, on_limit, this);
        return 0;
    }

    int status() const { return status_; }

    // Ends the run: the result line, the call hung up, the registration
    // taken back, and the loop left once those have gone out.
    void finish(const std::string& why) {
        if (finishing_) return;
        finishing_ = true;
        fax_.call_ended();
        const uint64_t now = tmr_jiffies();
        const double call_s = call_start_ms_ != 0 ? static_cast<double>(now - call_start_ms_) / 1000 : 0;
        // The engine's code when the fax got as far as starting (a call
        // that ends early ends its fax too), else -1 and why.
        const bool done = fax_.finished();
        std::printf("result: pages %d, code %d (%s), media %s, call %.1f s\n", fax_.pages(), done ? fax_.result() : -1,
                    done ? fax_.result_text().c_str() : why.c_str(), media_.media_name(), call_s);
        std::fflush(stdout);
        if (!done || fax_.result() != 0) note("the fax did not complete: %s", why);
        note("%s", media_.counts());
        status_ = done && fax_.result() == 0 ? 0 : 1;
        media_.stop();
        sess_ = static_cast<sipsess*>(mem_deref(sess_));  // BYE, or CANCEL while ringing
        reg_ = static_cast<sipreg*>(mem_deref(reg_));     // unregisters
        tmr_cancel(&tick_);
        tmr_cancel(&limit_);
        tmr_start(
            &drain_, drain_ms, [](void*) { re_cancel(); }, nullptr);
    }

private:
    static std::string address_of(const sa& local) {
        sa a = local;
        if (sa_is_any(&a)) net_default_source_addr_get(AF_INET, &a);
        char text[64];
        sa_ntop(&a, text, sizeof text);
        return text;
    }

    static int on_auth(char** user, char** password, const char*, void* arg) {
        auto* p = static_cast<Peer*>(arg);
        if (p->o_.password.empty()) return EACCES;  // the challenge is refused and the request fails
        int err = str_dup(user, p->o_.user.c_str());
        return err != 0 ? err : str_dup(password, p->o_.password.c_str());
    }

    static void on_register(int err, const sip_msg* msg, void* arg) {
        auto* p = static_cast<Peer*>(arg);
        if (p->finishing_) return;
        if (err != 0) {
            p->finish(std::string("registration failed: ") + std::strerror(err));
        } else if (msg->scode >= 300) {
            p->finish("registration failed: " + reason_of(msg));
        } else if (msg->scode >= 200 && !p->registered_) {
            p->registered_ = true;
            if (p->o_.verbosity > 0) note("registered as %s", p->o_.user);
            if (p->o_.sending()) p->place_call();
        }
    }

    void place_call() {
        std::vector<LocalMedia> offer(1);
        offer[0].kind = o_.t38 == T38Mode::offer ? MediaKind::t38 : MediaKind::audio;
        offer[0].port = offer[0].kind == MediaKind::t38 ? media_.t38_port() : media_.audio_port();
        offer[0].audio_payload = -1;
        sent_ = offer;
        mbuf* desc = buffer_of(write_sdp(host_, ++sdp_version_, offer));
        const std::string to = "sip:" + o_.to + "@" + o_.server;
        const std::string from = "sip:" + o_.user + "@" + o_.server;
        call_start_ms_ = tmr_jiffies();
        int err = desc == nullptr
                      ? ENOMEM
                      : sipsess_connect(&sess_, sock_, to.c_str(), nullptr, from.c_str(), o_.user.c_str(), nullptr, 0,
                                        "application/sdp", desc, on_auth, this, false, on_offer, on_answer, on_progress,
                                        on_established, nullptr, nullptr, on_close, this, nullptr);
        mem_deref(desc);
        if (err != 0) finish(std::string("cannot call: ") + std::strerror(err));
    }

    // Media from the far end's description: T.38 when it is there and
    // wanted, else G.711. False with the reason when there is none to use.
    bool take_media(const SessionDescription& far, bool t38_wanted, std::string& error) {
        const MediaLine* t38 = far.usable(MediaKind::t38);
        const MediaLine* audio = far.usable(MediaKind::audio);
        if (t38 != nullptr && t38_wanted)
            return media_.use_t38(t38->address, t38->port, t38->max_datagram, t38->t38_version, error);
        if (audio != nullptr) return media_.use_audio(audio->address, audio->port, audio->audio_payload, error);
        error = "no media the peer takes in the far end's description";
        return false;
    }

    // The answer to a far end's offer: each of its media lines in order,
    // the one taken with the peer's port, the others refused.
    std::string answer_to(const SessionDescription& far, MediaKind taken) {
        std::vector<LocalMedia> answer;
        bool given = false;
        for (const MediaLine& m : far.media) {
            LocalMedia l;
            l.kind = m.kind;
            l.name = m.name;
            l.transport = m.transport;
            l.formats = m.formats;
            if (!given && m.kind == taken && &m == far.usable(taken)) {
                l.port = taken == MediaKind::t38 ? media_.t38_port() : media_.audio_port();
                l.audio_payload = m.audio_payload;
                given = true;
            }
            answer.push_back(l);
        }
        sent_ = answer;
        return write_sdp(host_, ++sdp_version_, answer);
    }

    static void on_connect(const sip_msg* msg, void* arg) {
        auto* p = static_cast<Peer*>(arg);
        if (p->sess_ != nullptr || p->o_.sending() || p->finishing_ || p->answered_) {
            sip_treply(nullptr, p->stack_, msg, 486, "Busy Here");
            return;
        }
        SessionDescription far;
        std::string error;
        if (!read_sdp(body_of(msg), far, error)) {
            note("an INVITE refused: %s", error);
            sip_treply(nullptr, p->stack_, msg, 488, "Not Acceptable Here");
            return;
        }
        const bool t38 = far.usable(MediaKind::t38) != nullptr && p->o_.t38 != T38Mode::refuse;
        if (!t38 && far.usable(MediaKind::audio) == nullptr) {
            note("an INVITE refused: %s",
                 std::string(far.usable(MediaKind::t38) != nullptr ? "it offers T.38 only, and T.38 is refused"
                                                                   : "no media the peer takes"));
            sip_treply(nullptr, p->stack_, msg, 488, "Not Acceptable Here");
            return;
        }
        p->answered_ = true;
        p->call_start_ms_ = tmr_jiffies();
        if (p->o_.verbosity > 0)
            note("a call from %s", line::printable(std::string_view(msg->from.uri.user.p, msg->from.uri.user.l)) +
                                       " to " +
                                       line::printable(std::string_view(msg->to.uri.user.p, msg->to.uri.user.l)));
        int err = sipsess_accept(&p->sess_, p->sock_, msg, 180, "Ringing", p->o_.user.c_str(), "application/sdp",
                                 nullptr, on_auth, p, false, on_offer, on_answer, on_established, nullptr, nullptr,
                                 on_close, p, nullptr);
        if (err != 0) {
            sip_treply(nullptr, p->stack_, msg, 500, "Server Internal Error");
            p->finish(std::string("cannot take the call: ") + std::strerror(err));
            return;
        }
        // The media first: the far end starts sending once it has the answer.
        if (!p->take_media(far, t38, error)) err = EINVAL;
        mbuf* desc = err != 0 ? nullptr : buffer_of(p->answer_to(far, t38 ? MediaKind::t38 : MediaKind::audio));
        if (err == 0) err = desc == nullptr ? ENOMEM : sipsess_answer(p->sess_, 200, "OK", desc, nullptr);
        mem_deref(desc);
        if (err != 0) p->finish("cannot answer the call: " + (error.empty() ? std::strerror(err) : error));
    }

    // A re-INVITE from the far end.
    static int on_offer(mbuf** descp, const sip_msg* msg, void* arg) {
        auto* p = static_cast<Peer*>(arg);
        SessionDescription far;
        std::string error;
        if (!read_sdp(body_of(msg), far, error)) {
            note("a re-INVITE refused: %s", error);
            return EBADMSG;
        }
        const bool t38_offered = far.usable(MediaKind::t38) != nullptr;
        if (t38_offered && p->o_.t38 == T38Mode::refuse) {
            note("%s", std::string("a re-INVITE to T.38 refused (488), staying on G.711"));
            return EPROTONOSUPPORT;  // answered 488
        }
        if (!t38_offered && far.usable(MediaKind::audio) == nullptr) {
            note("%s", std::string("a re-INVITE refused: no media the peer takes"));
            return EPROTONOSUPPORT;
        }
        *descp = buffer_of(p->answer_to(far, t38_offered ? MediaKind::t38 : MediaKind::audio));
        if (*descp == nullptr) return ENOMEM;
        if (!p->take_media(far, t38_offered, error)) note("%s", error);
        if (p->o_.verbosity > 0) note("re-INVITE taken: media %s", p->media_.media_name());
        return 0;
    }

    // The far end's answer: to the call's INVITE, or to the switch to T.38.
    static int on_answer(const sip_msg* msg, void* arg) {
        auto* p = static_cast<Peer*>(arg);
        SessionDescription far;
        std::string error;
        if (!read_sdp(body_of(msg), far, error) || !p->take_media(far, p->o_.t38 != T38Mode::refuse, error)) {
            // The call goes on as it was when a switch is turned down.
            note("the far end's answer not taken: %s", error);
            if (p->o_.sending() && !p->call_up_) p->finish("the far end's answer not taken: " + error);
            return 0;
        }
        if (p->o_.verbosity > 0) note("media %s", std::string(p->media_.media_name()));
        return 0;
    }

    static void on_progress(const sip_msg*, void*) {}

    static void on_established(const sip_msg*, void* arg) {
        auto* p = static_cast<Peer*>(arg);
        p->call_up_ = true;
        if (p->o_.verbosity > 0) note("the call is up, media %s", std::string(p->media_.media_name()));
        if (p->o_.t38 == T38Mode::sw) p->switch_to_t38();
    }

    // The answerer's own re-INVITE: T.38 in the place of the audio line.
    void switch_to_t38() {
        std::vector<LocalMedia> offer = sent_;
        for (LocalMedia& l : offer)
            if (l.kind == MediaKind::audio && l.port != 0) {
                l.kind = MediaKind::t38;
                l.port = media_.t38_port();
            }
        mbuf* desc = buffer_of(write_sdp(host_, ++sdp_version_, offer));
        int err = desc == nullptr ? ENOMEM : sipsess_modify(sess_, desc);
        mem_deref(desc);
        if (err != 0) note("cannot re-INVITE to T.38: %s", std::strerror(err));
    }

    static void on_close(int err, const sip_msg* msg, void* arg) {
        auto* p = static_cast<Peer*>(arg);
        p->sess_ = static_cast<sipsess*>(mem_deref(p->sess_));
        std::string why = "the far end hung up";
        if (msg != nullptr && msg->scode >= 300)
            why = "the call failed: " + reason_of(msg);
        else if (err != 0 && err != ECONNRESET)
            why = std::string("the call failed: ") + std::strerror(err);
        p->finish(why);
    }

    static void on_tick(void* arg) {
        auto* p = static_cast<Peer*>(arg);
        tmr_start(&p->tick_, tick_ms, on_tick, p);
        const uint64_t now = tmr_jiffies();
        p->media_.tick(now);
        p->watch_fax(now);
    }

    // The fax's end, and the hang-up asked for after some pages.
    void watch_fax(uint64_t now) {
        if (hang_up_at_ == 0 && fax_.finished()) {
            hang_up_at_ = now + hang_up_after_ms;
            hang_up_why_ = "the fax ended";
        }
        if (hang_up_at_ == 0 && o_.bye_after_pages > 0 && fax_.pages_done() >= o_.bye_after_pages) {
            hang_up_at_ = now + into_next_page_ms;
            hang_up_why_ = "hung up in page " + std::to_string(o_.bye_after_pages + 1) + ", as asked";
        }
        if (hang_up_at_ == 0 && o_.bye_after_pages == 0 && fax_.negotiated()) {
            hang_up_at_ = now + into_first_page_ms;
            hang_up_why_ = "hung up in the first page, as asked";
        }
        if (hang_up_at_ != 0 && now >= hang_up_at_) finish(hang_up_why_);
    }

    static void on_limit(void* arg) {
        auto* p = static_cast<Peer*>(arg);
        p->finish("gave up after " + std::to_string(p->o_.timeout_s) + " s");
    }

    const PeerOptions& o_;
    FaxEnd fax_;
    MediaPath media_;
    std::string host_;  // the address in the peer's descriptions
    ::sip* stack_ = nullptr;
    sipsess_sock* sock_ = nullptr;
    sipreg* reg_ = nullptr;
    sipsess* sess_ = nullptr;
    std::vector<LocalMedia> sent_;  // the media lines last offered or answered
    unsigned sdp_version_ = 0;
    bool registered_ = false, answered_ = false, call_up_ = false, finishing_ = false;
    int status_ = 1;
    uint64_t call_start_ms_ = 0;
    uint64_t hang_up_at_ = 0;
    std::string hang_up_why_;
    tmr tick_{}, limit_{}, drain_{};
};

Peer* running = nullptr;

// A file that starts as a TIFF does: the engine opens it only once the call
// is up, too late for a clear message.
bool tiff_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    unsigned char head[4] = {};
    const bool read = std::fread(head, 1, sizeof head, f) == sizeof head;
    std::fclose(f);
    return read && ((head[0] == 'I' && head[1] == 'I' && head[2] == 42 && head[3] == 0) ||
                    (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 42));
}

void on_signal(int) {
    if (running != nullptr) running->finish("stopped by a signal");
}

}  // namespace
}  // namespace kivo::sippeer

int main(int argc, char** argv) {
    using namespace kivo::sippeer;
    PeerOptions options;
    std::string error;
    if (!parse_peer_options(argc, argv, options, error)) {
        std::fprintf(stderr, "kivosip-peer: %s\n", error.c_str());
        return 2;
    }
    if (options.sending() && !tiff_file(options.send_file)) {
        std::fprintf(stderr, "kivosip-peer: cannot read %s as a TIFF file\n",
                     kivo::line::printable(options.send_file).c_str());
        return 2;
    }
    if (libre_init() != 0) {
        std::fprintf(stderr, "kivosip-peer: cannot start libre\n");
        return 1;
    }
    int status = 0;
    {
        Peer peer(options);
        status = peer.start();
        if (status == 0) {
            running = &peer;
            re_main(on_signal);
            running = nullptr;
            status = peer.status();
        }
    }
    libre_close();
    return status;
}

#include "sip/sip_stack.h"

#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>

extern "C" {
#include <re.h>
// The debug interface is outside re.h; its header wants a module name.
#define DEBUG_MODULE "kivo"
#define DEBUG_LEVEL 0
#include <re_dbg.h>
}

#include "line/log.h"
#include "line/station.h"
#include "settings/sip_config.h"
#include "sip/tick_schedule.h"

namespace kivo::sip {

namespace {

// Longest user part kept from a far end's URI, and longest session
// description kept; SDP for one fax call is a few hundred bytes.
constexpr std::size_t max_user = 64;
constexpr std::size_t max_sdp = 8192;
constexpr uint32_t register_expires_s = 600;

// A far end's user part as a telephone number or name: digits, letters and
// + * # . _ - only, so that it is safe in a log line, a file and a header.
std::string safe_user(const pl& user) {
    std::string out;
    for (std::size_t i = 0; i < user.l && out.size() < max_user; ++i) {
        char c = user.p[i];
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || std::strchr("+*#._-", c))
            out += c;
    }
    return out;
}

std::string body_of(const sip_msg* msg) {
    if (msg == nullptr || msg->mb == nullptr) return {};
    std::size_t left = mbuf_get_left(msg->mb);
    if (left > max_sdp) return {};
    return std::string(reinterpret_cast<const char*>(mbuf_buf(msg->mb)), left);
}

std::string reason_of(const sip_msg* msg) {
    if (msg == nullptr) return {};
    return line::printable(std::string_view(msg->reason.p, msg->reason.l));
}

mbuf* sdp_buffer(const std::string& sdp) {
    mbuf* mb = mbuf_alloc(sdp.size() + 1);
    if (mb == nullptr) return nullptr;
    mbuf_write_mem(mb, reinterpret_cast<const uint8_t*>(sdp.data()), sdp.size());
    mb->pos = 0;
    return mb;
}

// libre keeps one state and one loop per process: it is set up with the
// first stack and closed with the last, and run() (static, as libre's loop
// is) holds the channels' shared tick.
int libre_users = 0;

// libre's own messages (a malformed datagram, a transport error) go to the
// log as one printable line each, shown from the modem verbosity up.
void libre_message(int, const char* text, std::size_t size, void*) {
    while (size > 0 && (text[size - 1] == '\n' || text[size - 1] == '\r')) --size;
    line::log_line(line::log_modem, "libre: %s", line::printable(std::string_view(text, size)).c_str());
}

// The address and port of host[:port] or [v6]:port, for telling the SIP
// server's requests from others': resolved once, when the line registers.
bool resolve_host(const std::string& server, sa& out) {
    const uint16_t port = static_cast<uint16_t>(sip_server_port(server));
    std::string host = server;
    if (!host.empty() && host.front() == '[') {
        host = host.substr(1, host.find(']') - 1);
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
        host = host.substr(0, host.find(':'));
    }
    if (sa_set_str(&out, host.c_str(), port) == 0) return true;
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    const int err = sa_set_sa(&out, found->ai_addr);
    ::freeaddrinfo(found);
    sa_set_port(&out, port);
    return err == 0;
}

tmr tick_timer;
std::function<void()> tick_handler;
// At most this many ticks are run at once after the loop was held up.
constexpr int max_ticks_owed = 10;
TickSchedule tick_schedule(int64_t{line::block_ms} * 1000, max_ticks_owed);

int64_t monotonic_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The timer is armed for the next fixed deadline: re-arming it for a full
// period after each tick would add the loop's lateness to every period.
void on_tick(void*) {
    const int due = tick_schedule.due(monotonic_us());
    for (int i = 0; i < due && tick_handler; ++i) tick_handler();
    tmr_start(&tick_timer, tick_schedule.wait_ms(monotonic_us()), on_tick, nullptr);
}

}  // namespace

struct SipCall::Session {
    SipStack::Impl* impl = nullptr;
    sipsess* sess = nullptr;
    SipCall call;
    std::string local_sdp;
    bool up = false;  // established
};

struct SipStack::Impl {
    SipStack* owner = nullptr;
    SipHandlers handlers;
    ::sip* stack = nullptr;
    dnsc* dns = nullptr;  // for a SIP server given by name
    sipsess_sock* sock = nullptr;
    sipreg* reg = nullptr;
    struct sip_request* keep_alive = nullptr;  // an OPTIONS awaiting its answer
    sip_lsnr* options = nullptr;        // answers the OPTIONS that reach the line
    std::string user = "kivo";
    std::string password;
    std::string server;
    bool server_known = false;  // server_address holds the server's address
    sa server_address{};
    std::list<std::unique_ptr<SipCall::Session>> sessions;

    SipCall::Session* add(bool outgoing) {
        sessions.push_back(std::make_unique<SipCall::Session>());
        SipCall::Session* s = sessions.back().get();
        s->impl = this;
        s->call.stack = owner;
        s->call.outgoing = outgoing;
        s->call.session = s;
        return s;
    }

    void remove(SipCall::Session* s) {
        mem_deref(s->sess);
        sessions.remove_if([s](const auto& p) { return p.get() == s; });
    }
};

namespace {

int on_auth(char** user, char** password, const char*, void* arg) {
    auto* impl = static_cast<SipStack::Impl*>(arg);
    // No password: the challenge is refused and the request fails.
    if (impl->password.empty()) return EACCES;
    int err = str_dup(user, impl->user.c_str());
    return err != 0 ? err : str_dup(password, impl->password.c_str());
}

void on_register(int err, const sip_msg* msg, void* arg) {
    auto* impl = static_cast<SipStack::Impl*>(arg);
    if (!impl->handlers.registration) return;
    if (err == EACCES && impl->password.empty())
        impl->handlers.registration(401, "Unauthorized (no password for the server's challenge)");
    else if (err != 0)
        impl->handlers.registration(0, std::strerror(err));
    else
        impl->handlers.registration(msg->scode, reason_of(msg));
}

void on_keep_alive(int err, const sip_msg* msg, void* arg) {
    auto* impl = static_cast<SipStack::Impl*>(arg);
    // Provisional answers say nothing yet; the final one, or the error
    // (the transaction's time-out), ends the request.
    if (err == 0 && msg != nullptr && msg->scode < 200) return;
    impl->keep_alive = nullptr;
    if (impl->handlers.keep_alive) impl->handlers.keep_alive(err != 0 || msg == nullptr ? 0 : msg->scode);
}

// OPTIONS that reach the line from its server (the server's own
// keep-alives, and ours forwarded to the registered contact) or from a
// source the settings allow calls from (a provider's second proxy probing
// the line) are answered 200, from anybody else 403, as calls are; other
// requests go on to the call sessions.
bool on_request(const sip_msg* msg, void* arg) {
    auto* impl = static_cast<SipStack::Impl*>(arg);
    if (pl_strcmp(&msg->met, "OPTIONS") != 0) return false;
    char address[64] = "";
    (void)sa_ntop(&msg->src, address, sizeof address);
    const bool known = (impl->server_known && sa_cmp(&msg->src, &impl->server_address, SA_ADDR)) ||
                       (impl->handlers.allowed && impl->handlers.allowed(address, sa_port(&msg->src)));
    (void)sip_treply(nullptr, impl->stack, msg, known ? 200 : 403, known ? "OK" : "Forbidden");
    return true;
}

// A new offer in a call (a re-INVITE): the line answers it, or refuses it
// (an error here makes libre answer 488).
int on_offer(mbuf** descp, const sip_msg* msg, void* arg) {
    auto* s = static_cast<SipCall::Session*>(arg);
    s->call.remote_sdp = body_of(msg);
    std::string answer;
    if (s->impl->handlers.offer) answer = s->impl->handlers.offer(s->call, s->call.remote_sdp);
    if (answer.empty()) return EPROTO;
    s->local_sdp = answer;
    *descp = sdp_buffer(answer);
    return *descp != nullptr ? 0 : ENOMEM;
}

int on_answer(const sip_msg* msg, void* arg) {
    auto* s = static_cast<SipCall::Session*>(arg);
    s->call.remote_sdp = body_of(msg);
    if (s->impl->handlers.answer && !s->call.remote_sdp.empty()) s->impl->handlers.answer(s->call, s->call.remote_sdp);
    return 0;
}

void on_progress(const sip_msg*, void*) {}

void on_established(const sip_msg*, void* arg) {
    auto* s = static_cast<SipCall::Session*>(arg);
    s->up = true;
    if (s->impl->handlers.established) s->impl->handlers.established(s->call);
}

void on_close(int err, const sip_msg* msg, void* arg) {
    auto* s = static_cast<SipCall::Session*>(arg);
    int status = 0;
    if (msg != nullptr && msg->scode >= 300)
        status = msg->scode;
    else if (err == ETIMEDOUT)
        status = 408;
    else if (err == ECONNRESET && !s->up)
        status = 487;  // the caller gave up (CANCEL) before it was answered
    else if (err != 0 && err != ECONNRESET)
        status = 500;
    SipStack::Impl* impl = s->impl;
    if (impl->handlers.closed) impl->handlers.closed(s->call, status);
    impl->remove(s);
}

void on_connect(const sip_msg* msg, void* arg) {
    auto* impl = static_cast<SipStack::Impl*>(arg);
    // Calls come through the SIP server the line is registered at (its
    // address and port) or a source the settings allow; anybody else on
    // the network sending an INVITE straight to the line is refused.
    char address[64] = "";
    (void)sa_ntop(&msg->src, address, sizeof address);
    const int port = sa_port(&msg->src);
    const bool from_server = impl->server_known && sa_cmp(&msg->src, &impl->server_address, SA_ALL);
    if (!from_server && !(impl->handlers.allowed && impl->handlers.allowed(address, port))) {
        const std::string source = (std::strchr(address, ':') != nullptr ? "[" + std::string(address) + "]"
                                                                         : std::string(address)) +
                                   ":" + std::to_string(port);
        if (impl->handlers.refused)
            impl->handlers.refused(source);
        else
            line::log_line(line::log_modem, "sip: a call not from the SIP server refused (from %s)", source.c_str());
        sip_treply(nullptr, impl->stack, msg, 403, "Forbidden");
        return;
    }
    SipCall::Session* s = impl->add(false);
    s->call.caller = safe_user(msg->from.uri.user);
    s->call.called = safe_user(msg->to.uri.user);
    s->call.remote_sdp = body_of(msg);
    int err = sipsess_accept(&s->sess, impl->sock, msg, 180, "Ringing", impl->user.c_str(), "application/sdp", nullptr,
                             on_auth, impl, false, on_offer, on_answer, on_established, nullptr, nullptr, on_close, s,
                             nullptr);
    if (err != 0) {
        line::log_line(line::log_error, "sip: cannot take a call: %s", std::strerror(err));
        sip_treply(nullptr, impl->stack, msg, 500, "Server Internal Error");
        impl->remove(s);
        return;
    }
    if (impl->handlers.incoming) impl->handlers.incoming(s->call);
}

}  // namespace

SipStack::SipStack(SipHandlers handlers) : impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
    impl_->handlers = std::move(handlers);
    if (libre_users++ == 0) {
        libre_init();
        dbg_init(line::verbosity() >= line::log_modem ? DBG_WARNING : DBG_ERR, DBG_NONE);
        dbg_handler_set(libre_message, nullptr);
    }
}

SipStack::~SipStack() {
    for (auto& s : impl_->sessions) mem_deref(s->sess);
    impl_->sessions.clear();
    mem_deref(impl_->reg);
    impl_->handlers.keep_alive = nullptr;
    mem_deref(impl_->keep_alive);
    mem_deref(impl_->options);
    mem_deref(impl_->sock);
    if (impl_->stack != nullptr) sip_close(impl_->stack, true);
    mem_deref(impl_->stack);
    mem_deref(impl_->dns);
    if (--libre_users == 0) libre_close();
}

bool SipStack::start(const std::string& host, int port, std::string& error) {
    sa local{};
    int err = sa_set_str(&local, host.c_str(), static_cast<uint16_t>(port));
    // The system's name servers, so that SipServer may be a host name; a
    // machine without any still runs with a numeric one.
    sa servers[8];
    uint32_t count = 8;
    if (err == 0 && dns_srv_get(nullptr, 0, servers, &count) == 0 && count > 0)
        (void)dnsc_alloc(&impl_->dns, nullptr, servers, count);
    if (err == 0) err = sip_alloc(&impl_->stack, impl_->dns, 32, 32, 32, "kivo", nullptr, nullptr);
    if (err == 0) err = sip_transp_add(impl_->stack, SIP_TRANSP_UDP, &local);
    if (err == 0) err = sipsess_listen(&impl_->sock, impl_->stack, 32, on_connect, impl_.get());
    if (err != 0) error = "cannot listen for SIP on " + host + ":" + std::to_string(port) + ": " + std::strerror(err);
    return err == 0;
}

int SipStack::port() const {
    sa local{};
    if (impl_->stack == nullptr || sip_transp_laddr(impl_->stack, &local, SIP_TRANSP_UDP, nullptr) != 0) return 0;
    return sa_port(&local);
}

bool SipStack::register_at(const std::string& server, const std::string& user, const std::string& password,
                           std::string& error) {
    impl_->server = server;
    impl_->server_known = resolve_host(server, impl_->server_address);
    impl_->user = user;
    impl_->password = password;
    const std::string registrar = "sip:" + server;
    const std::string aor = "sip:" + user + "@" + server;
    mem_deref(impl_->reg);
    impl_->reg = nullptr;
    int err = sipreg_register(&impl_->reg, impl_->stack, registrar.c_str(), aor.c_str(), nullptr, aor.c_str(),
                              register_expires_s, user.c_str(), nullptr, 0, 0, on_auth, impl_.get(), false, on_register,
                              impl_.get(), nullptr, nullptr);
    if (err != 0) error = "cannot register at " + server + ": " + std::strerror(err);
    return err == 0;
}

void SipStack::unregister() { impl_->reg = static_cast<sipreg*>(mem_deref(impl_->reg)); }

bool SipStack::keep_alive() {
    if (impl_->stack == nullptr || impl_->server.empty() || impl_->keep_alive != nullptr) return false;
    if (impl_->options == nullptr &&
        sip_listen(&impl_->options, impl_->stack, true, on_request, impl_.get()) != 0)
        impl_->options = nullptr;
    const std::string aor = "sip:" + impl_->user + "@" + impl_->server;
    const int err = sip_requestf(&impl_->keep_alive, impl_->stack, true, "OPTIONS", aor.c_str(), nullptr, nullptr,
                                 nullptr, on_keep_alive, impl_.get(),
                                 "To: <%s>\r\n"
                                 "From: <%s>;tag=%016llx\r\n"
                                 "Call-ID: %016llx@kivosip\r\n"
                                 "CSeq: 1 OPTIONS\r\n"
                                 "Content-Length: 0\r\n\r\n",
                                 aor.c_str(), aor.c_str(), static_cast<unsigned long long>(rand_u64()),
                                 static_cast<unsigned long long>(rand_u64()));
    if (err != 0) impl_->keep_alive = nullptr;
    return err == 0;
}

std::string SipStack::source_address(bool v6) {
    sa address{};
    char text[64];
    if (net_default_source_addr_get(v6 ? AF_INET6 : AF_INET, &address) != 0 ||
        sa_ntop(&address, text, sizeof text) != 0)
        return v6 ? "::1" : "127.0.0.1";
    return text;
}

SipCall* SipStack::call(const std::string& uri, const std::string& sdp, std::string& error) {
    SipCall::Session* s = impl_->add(true);
    s->local_sdp = sdp;
    const std::string from =
        "sip:" + impl_->user + "@" + (impl_->server.empty() ? std::string("localhost") : impl_->server);
    mbuf* desc = sdp_buffer(sdp);
    int err = desc == nullptr
                  ? ENOMEM
                  : sipsess_connect(&s->sess, impl_->sock, uri.c_str(), nullptr, from.c_str(), impl_->user.c_str(),
                                    nullptr, 0, "application/sdp", desc, on_auth, impl_.get(), false, on_offer,
                                    on_answer, on_progress, on_established, nullptr, nullptr, on_close, s, nullptr);
    mem_deref(desc);
    if (err != 0) {
        error = "cannot call " + uri + ": " + std::strerror(err);
        impl_->remove(s);
        return nullptr;
    }
    return &s->call;
}

void SipStack::answer(SipCall& call, const std::string& sdp) {
    call.session->local_sdp = sdp;
    mbuf* desc = sdp_buffer(sdp);
    int err = desc == nullptr ? ENOMEM : sipsess_answer(call.session->sess, 200, "OK", desc, nullptr);
    mem_deref(desc);
    if (err != 0) line::log_line(line::log_error, "sip: cannot answer a call: %s", std::strerror(err));
}

void SipStack::reject(SipCall& call, int status, const std::string& reason) {
    sipsess_reject(call.session->sess, static_cast<uint16_t>(status), reason.c_str(), nullptr);
    SipCall::Session* s = call.session;
    if (impl_->handlers.closed) impl_->handlers.closed(call, status);
    impl_->remove(s);
}

bool SipStack::modify(SipCall& call, const std::string& sdp) {
    call.session->local_sdp = sdp;
    mbuf* desc = sdp_buffer(sdp);
    int err = desc == nullptr ? ENOMEM : sipsess_modify(call.session->sess, desc);
    mem_deref(desc);
    if (err != 0) line::log_line(line::log_error, "sip: cannot offer new media in a call: %s", std::strerror(err));
    return err == 0;
}

void SipStack::hang_up(SipCall& call) {
    SipCall::Session* s = call.session;
    if (impl_->handlers.closed) impl_->handlers.closed(call, 0);
    impl_->remove(s);
}

int SipStack::run(std::function<void()> tick) {
    tick_handler = std::move(tick);
    tmr_init(&tick_timer);
    tick_schedule.start(monotonic_us());
    tmr_start(&tick_timer, tick_schedule.wait_ms(monotonic_us()), on_tick, nullptr);
    int err = re_main(nullptr);
    tmr_cancel(&tick_timer);
    tick_handler = nullptr;
    return err;
}

void SipStack::stop() { re_cancel(); }

}  // namespace kivo::sip

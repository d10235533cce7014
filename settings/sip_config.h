// The SIP line's settings: the trunk or PBX to register at and call
// through, the user and its password, how many calls at once, where to
// listen, T.38 or not, UDPTL redundancy and the G.711 playout buffer. Read
// by their whole names from kivo.cfg and from sip.cfg beside it (whose
// values win); the password only from a file others cannot read. The
// first-letter reader of the other programs passes over these lines
// (is_sip_key), so that SipServer is never read as a page size.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// An address SIP requests are taken from: numeric (IPv4, or IPv6 without
// brackets), with a port, or 0 for any port of it.
struct SipSource {
    std::string address;
    int port = 0;
    bool operator==(const SipSource&) const = default;
};

// The most SipAllow entries taken.
inline constexpr std::size_t max_sip_allow = 32;
// The port SipServer means when it names none.
inline constexpr int default_sip_port = 5060;

struct SipConfig {
    std::string server;                   // SipServer: host[:port] of the trunk or PBX
    std::string user;                     // SipUser: the user registered and calling
    std::string password;                 // SipPassword: digest password
    std::string listen = "0.0.0.0:5060";  // SipListen: address[:port] SIP is bound to
    int channels = 2;                     // SipChannels: calls at once, 1..64
    bool t38 = true;                      // SipT38: switch to T.38 when the far end takes it
    int redundancy = 3;                   // SipRedundancy: earlier UDPTL packets in each datagram, 0..7
    int playout_ms = 60;                  // SipPlayout: G.711 playout buffer, 20..200 ms
    int keep_alive_s = 20;                // SipKeepAlive: the registration checked this often, 5..3600 s
    // SipMediaPorts: the UDP ports of the calls' media (RTP and UDPTL).
    int media_low = 16384;
    int media_high = 32767;
    // SipAllow: further addresses (a provider's second proxy) that may send
    // calls; SipServer's own address and port always may.
    std::vector<SipSource> allow;
    // A one-line note for the log when a SipPassword was found in a file
    // others can read and was not used; empty otherwise.
    std::string warning;

    bool enabled() const { return !server.empty(); }
};

// True for a keyword of the SIP line (its whole name, any case).
bool is_sip_key(std::string_view keyword);

// Applies the Sip lines of one settings file's text to `out`; other lines
// leave it as it was. A SipPassword is taken only when password_allowed,
// else noted in out.warning. false with a one-line reason in `error`
// ("FILE: line N: KEY: why") for a value out of its range or of a wrong
// form, and, when `sip_only` (sip.cfg, which holds nothing else), for a
// line that is neither a SIP setting nor a comment.
bool sip_config_parse(SipConfig& out, std::string_view text, bool password_allowed, const std::string& file,
                      std::string& error, bool sip_only = false);

// The port of a SipServer value (host[:port] or [v6]:port), or the
// default when it names none.
int sip_server_port(std::string_view server);

// Whether a request from `address` (numeric, as the socket gives it; an
// IPv4 address mapped into IPv6 counts as the IPv4 one) and `port` is
// from one of `sources`.
bool sip_source_listed(const std::vector<SipSource>& sources, const std::string& address, int port);

// Reads the Sip keys from kivo.cfg at config_path and from sip.cfg beside
// it. A file that does not exist adds nothing. false with a one-line error
// on a bad value or a file that cannot be read.
bool read_sip_config(const std::string& config_path, SipConfig& out, std::string& error);

}  // namespace kivo

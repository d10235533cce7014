/*
 * Reads the SIP settings from kivo.cfg and from a sip.cfg beside it into a SipConfig.
 * read_sip_config reads the two files in that order through read_file and hands each text to
 * sip_config_parse. Because sip.cfg comes second, its one-value settings override kivo.cfg's,
 * while SipAllow entries add up across both files. sip_config_parse checks each SIP line with
 * address_ok, read_sources, read_port_range, yes_no or a number range, and stops at the first bad
 * line. numeric_address gives every address one written form, and sip_source_listed relies on it.
 */
#include "settings/sip_config.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "settings/setting_lines.h"

namespace kivo {

namespace {

struct NumberKey {
    const char* name;
    int SipConfig::*field;
    // Both bounds are inclusive.
    int low, high;
};
constexpr NumberKey number_keys[] = {
    {"SipChannels", &SipConfig::channels, 1, 64},
    {"SipRedundancy", &SipConfig::redundancy, 0, 7},
    {"SipPlayout", &SipConfig::playout_ms, 20, 200},
    {"SipKeepAlive", &SipConfig::keep_alive_s, 5, 3600},
};
constexpr const char* word_keys[] = {"SipServer", "SipUser", "SipPassword", "SipListen", "SipT38", "SipAllow",
                                     "SipMediaPorts"};

// The longest text value taken: host names and users are far shorter.
constexpr std::size_t max_value = 255;

// The '\0' test is there because strchr also finds the string's terminator.
bool in_set(char c, const char* extra) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != '\0' && std::strchr(extra, c) != nullptr);
}

bool all_in(std::string_view v, const char* extra) {
    return std::all_of(v.begin(), v.end(), [&](char c) { return in_set(c, extra); });
}

// host[:port] or [v6]:port: letters, digits and the host's punctuation,
// with a port 1..65535 when one is given. It goes into SIP URIs, so
// nothing that could end or extend one (;, >, @, blanks) passes.
bool address_ok(std::string_view v, bool port_zero_allowed) {
    // Only letters, digits and ".-_:[]" pass, so a value containing ';', '>', '@' or a blank fails
    // here.
    if (v.empty() || v.size() > max_value || !all_in(v, ".-_:[]")) return false;
    std::size_t colon = v.rfind(':');
    const bool bracketed = v.front() == '[';
    if (bracketed) {
        std::size_t close = v.find(']');
        // "[" alone and "[]" fail; "[a]" with close 2 gets past this check.
        if (close == std::string_view::npos || close < 2) return false;
        if (close + 1 == v.size()) return true;
        if (v[close + 1] != ':') return false;
        colon = close + 1;
    } else if (colon != std::string_view::npos && v.find(':') != colon) {
        return false;  // a bare IPv6 address would be read as host and port
    }
    if (colon == std::string_view::npos) return true;
    // ":5060" has no host and is refused.
    if (colon == 0 && !bracketed) return false;
    std::string_view port = v.substr(colon + 1);
    int n = -1;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // "host:" has an empty port and is refused. "host:0" passes only where port zero is allowed.
    return ec == std::errc() && end == port.data() + port.size() && !port.empty() && n >= (port_zero_allowed ? 0 : 1) &&
           n <= 65535;
}

// The host part and the port of host[:port] or [v6]:port (0 when none),
// for a value address_ok took.
std::pair<std::string, int> host_and_port(std::string_view v) {
    std::string_view host = v;
    std::string_view port;
    if (!v.empty() && v.front() == '[') {
        const std::size_t close = v.find(']');
        // The brackets are stripped, so the host part is the bare IPv6 text that inet_pton takes.
        host = v.substr(1, close - 1);
        if (close + 1 < v.size()) port = v.substr(close + 2);
    } else if (const std::size_t colon = v.find(':'); colon != std::string_view::npos) {
        host = v.substr(0, colon);
        port = v.substr(colon + 1);
    }
    int n = 0;
    // A port that does not parse counts as none (0).
    if (!port.empty() && std::from_chars(port.data(), port.data() + port.size(), n).ec != std::errc()) n = 0;
    return {std::string(host), n};
}

// A numeric address in its one written form; empty when it is none.
std::string numeric_address(const std::string& text) {
    unsigned char bytes[16];
    char out[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return inet_ntop(AF_INET, bytes, out, sizeof out);
    if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) return "";
    // An IPv4 address as a dual-stack socket shows it.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4-mapped IPv6 address comes out in its IPv4 form, so it compares equal to the same
    // address written as IPv4.
    if (std::equal(std::begin(mapped), std::end(mapped), bytes)) return inet_ntop(AF_INET, bytes + 12, out, sizeof out);
    // Different spellings of one IPv6 address, such as "0:0::1" and "::1", come out as the same
    // text.
    return inet_ntop(AF_INET6, bytes, out, sizeof out);
}

// SipAllow's value: numeric addresses, each with an optional port,
// separated by blanks or commas.
bool read_sources(std::string_view v, std::vector<SipSource>& out) {
    std::size_t from = 0;
    bool any = false;
    while (from < v.size()) {
        // Separators are space, tab and comma.
        const std::size_t end = std::min(v.find_first_of(" 	,", from), v.size());
        const std::string_view word = v.substr(from, end - from);
        from = end + 1;
        // Doubled separators give empty words, which are skipped.
        if (word.empty()) continue;
        // A bare IPv6 address has colons of its own: taken whole.
        const bool bare_v6 = word.front() != '[' && std::count(word.begin(), word.end(), ':') > 1;
        if (!bare_v6 && !address_ok(word, false)) return false;
        auto [host, port] = bare_v6 ? std::pair<std::string, int>(std::string(word), 0) : host_and_port(word);
        SipSource s{numeric_address(host), port};
        // Host names are refused because they have no numeric form. The cap counts entries already
        // in `out`, including those from earlier lines and files.
        if (s.address.empty() || out.size() >= max_sip_allow) return false;
        out.push_back(s);
        any = true;
    }
    // A value with no word in it is refused.
    return any;
}

// LOW-HIGH: a range of unprivileged ports, room for one call (an even
// port for audio and the next for UDPTL) twice over at least.
bool read_port_range(std::string_view v, int& low, int& high) {
    const std::size_t dash = v.find('-');
    if (dash == std::string_view::npos) return false;
    int a = 0, b = 0;
    const auto [end_a, ec_a] = std::from_chars(v.data(), v.data() + dash, a);
    const auto [end_b, ec_b] = std::from_chars(v.data() + dash + 1, v.data() + v.size(), b);
    if (ec_a != std::errc() || end_a != v.data() + dash || ec_b != std::errc() || end_b != v.data() + v.size())
        return false;
    // Traced: "10000-10003" holds four ports and is taken; "10000-10002" holds only three and is
    // refused.
    if (a < 1024 || b > 65535 || b - a < 3) return false;
    low = a;
    high = b;
    return true;
}

bool yes_no(std::string_view v, bool& out) {
    if (same_setting_name(v, "yes")) return out = true, true;
    if (same_setting_name(v, "no")) return out = false, true;
    return false;
}

// A missing file is no error: the call returns true with exists false.
bool read_file(const std::string& path, std::string& text, bool& others_read, bool& exists, std::string& error) {
    exists = false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    // Anything but a regular file is refused.
    if (!S_ISREG(st.st_mode) || !in) {
        error = path + ": cannot be read";
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    // Any permission bit for others counts, even execute alone.
    others_read = (st.st_mode & 007) != 0;
    exists = true;
    return true;
}

}  // namespace

bool is_sip_key(std::string_view keyword) {
    for (const NumberKey& k : number_keys)
        if (same_setting_name(keyword, k.name)) return true;
    return std::any_of(std::begin(word_keys), std::end(word_keys),
                       [&](const char* k) { return same_setting_name(keyword, k); });
}

bool sip_config_parse(SipConfig& out, std::string_view text, bool password_allowed, const std::string& file,
                      std::string& error, bool sip_only) {
    bool ok = true;
    for_each_setting_line(text, [&](int line, std::string_view key, std::string_view v) {
        // After the first error every later line is passed over. Comment lines are passed over as
        // well.
        if (!ok || is_comment_word(key)) return;
        const std::string at = file + ": line " + std::to_string(line) + ": ";
        if (!is_sip_key(key)) {
            // Keys that are not SIP settings are passed over in kivo.cfg, which holds other
            // settings too. Where sip_only is set, as for sip.cfg, such a key is an error.
            if (sip_only) error = at + printable_setting(key) + " is not a SIP setting", ok = false;
            return;
        }
        // Keys are matched in any case; the message names them as written.
        const std::string where = at + std::string(key) + ": ";
        bool good = true;
        bool matched = false;
        for (const NumberKey& k : number_keys) {
            if (!same_setting_name(key, k.name)) continue;
            matched = true;
            int n = 0;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            // Traced: SipChannels 0 or 65 is refused, and so is an empty value.
            good = ec == std::errc() && end == v.data() + v.size() && !v.empty() && n >= k.low && n <= k.high;
            if (good)
                out.*k.field = n;
            else
                error = where + "not a whole number from " + std::to_string(k.low) + " to " + std::to_string(k.high);
        }
        if (matched) {
            ok = good;
            return;
        }
        if (same_setting_name(key, "SipServer")) {
            good = address_ok(v, false);
            if (good) out.server = std::string(v);
            if (!good) error = where + "not a host name or address with an optional port";
        } else if (same_setting_name(key, "SipListen")) {
            good = address_ok(v, true);
            if (good) out.listen = std::string(v);
            if (!good) error = where + "not an address with an optional port";
        } else if (same_setting_name(key, "SipUser")) {
            // The user goes into SIP URIs and headers as it is.
            good = !v.empty() && v.size() <= 64 && all_in(v, "+*#._-");
            if (good) out.user = std::string(v);
            if (!good) error = where + "only letters, digits and + * # . _ - (at most 64)";
        } else if (same_setting_name(key, "SipPassword")) {
            good = v.size() <= max_value && std::none_of(v.begin(), v.end(), [](char c) {
                       return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
                   });
            if (!good) {
                error = where + "holds control characters or is too long";
            } else if (!password_allowed) {
                out.warning =
                    file + ": SipPassword not used: the file is readable by others (put it in sip.cfg, mode 0640)";
            } else {
                out.password = std::string(v);
            }
        } else if (same_setting_name(key, "SipMediaPorts")) {
            // read_port_range writes the bounds only on success, so a bad range keeps the earlier
            // ones.
            good = read_port_range(v, out.media_low, out.media_high);
            if (!good) error = where + "not LOW-HIGH, ports from 1024 to 65535 with at least 4 in the range";
        } else if (same_setting_name(key, "SipAllow")) {
            // Appends to what earlier SipAllow lines gave.
            good = read_sources(v, out.allow);
            if (!good)
                error = where + "not numeric addresses with optional ports (at most " + std::to_string(max_sip_allow) +
                        ")";
        } else if (same_setting_name(key, "SipT38")) {
            good = yes_no(v, out.t38);
            if (!good) error = where + "not yes or no";
        }
        ok = good;
    });
    return ok;
}

int sip_server_port(std::string_view server) {
    const int port = host_and_port(server).second;
    // Uses default_sip_port when SipServer names no port or names port 0.
    return port > 0 ? port : default_sip_port;
}

bool sip_source_listed(const std::vector<SipSource>& sources, const std::string& address, int port) {
    // Both sides are in numeric_address's form. A listed port of 0 allows any port, and a peer
    // given as a host name never matches.
    const std::string numeric = numeric_address(address);
    return !numeric.empty() && std::any_of(sources.begin(), sources.end(), [&](const SipSource& s) {
               return s.address == numeric && (s.port == 0 || s.port == port);
           });
}

bool read_sip_config(const std::string& config_path, SipConfig& out, std::string& error) {
    const std::size_t slash = config_path.rfind('/');
    // Traced: "kivo.cfg" gives "./sip.cfg", and "/etc/kivo/kivo.cfg" gives "/etc/kivo/sip.cfg".
    const std::string folder = slash == std::string::npos ? std::string(".") : config_path.substr(0, slash);
    for (const std::string& path : {config_path, folder + "/sip.cfg"}) {
        std::string text;
        bool others_read = false;
        bool exists = false;
        if (!read_file(path, text, others_read, exists, error)) return false;
        const bool sip_only = path != config_path;
        // Only sip.cfg is limited to SIP keys. In each file the password is taken only when others
        // cannot read that file.
        if (exists && !sip_config_parse(out, text, !others_read, path, error, sip_only)) return false;
    }
    return true;
}

}  // namespace kivo

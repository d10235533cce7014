/*
 * Reads kivosip-peer's command line into PeerOptions and checks it. parse_peer_options runs
 * getopt_long over a table of long options. It stores strings as given and range-checks numbers
 * through real_in and whole_in, stopping at the first bad option with a one-line message. After
 * the loop it refuses leftover arguments, derives loss from loss_percent, and hands the result to
 * check_mix, which tests which options are needed and which go together. Options not given keep
 * whatever the PeerOptions held before the call.
 */
#include "sippeer/peer_options.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "line/log.h"

namespace kivo::sippeer {

const char peer_usage[] =
    "usage: kivosip-peer --server HOST:PORT --user USER [--password PW] [--listen ADDR:PORT]\n"
    "                    (--send TIFF --to NUMBER | --receive TIFF) [--ecm] [--t38 offer|accept|switch|refuse]\n"
    "                    [--loss PCT] [--burst N] [--jitter MS] [--seed N] [--bye-after-pages N]\n"
    "                    [--timeout S] [--playout MS] [--redundancy N] [-v]\n";

namespace {

// Succeeds only when strtod consumes the whole text without a range error and the value lies in
// [low, high]. The negated comparison also refuses NaN, which fails both tests. On failure value
// is left as it was.
bool real_in(const char* text, double low, double high, double& value) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !(v >= low && v <= high)) return false;
    value = v;
    return true;
}

template <typename Whole>
bool whole_in(const char* text, long low, long high, Whole& value) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < low || v > high) return false;
    value = static_cast<Whole>(v);
    return true;
}

// A number dialled: the characters a SIP user part of a telephone number
// takes, so that it goes into a URI unchanged.
bool dialable(const std::string& number) {
    if (number.empty() || number.size() > 64) return false;
    for (char c : number)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || std::strchr("+*#._-", c)))
            return false;
    return true;
}

// An IPv4 address and a port: 127.0.0.1:5060 (the port may be 0 to listen
// on any free one).
bool address_and_port(const std::string& text) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size() || text.size() - colon > 6) return false;
    in_addr address{};
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &address) != 1) return false;
    int port = 0;
    return whole_in(text.c_str() + colon + 1, 0, 65535, port);
}

// Matches the exact lowercase word ("switch" gives sw); an unknown word returns false and leaves
// mode unchanged.
bool t38_mode(const char* text, T38Mode& mode) {
    static const struct {
        const char* name;
        T38Mode mode;
    } modes[] = {
        {"offer", T38Mode::offer}, {"accept", T38Mode::accept}, {"switch", T38Mode::sw}, {"refuse", T38Mode::refuse}};
    for (const auto& m : modes)
        if (std::strcmp(text, m.name) == 0) {
            mode = m.mode;
            return true;
        }
    return false;
}

// The mix of options: what is needed and what goes together.
bool check_mix(const PeerOptions& o, std::string& error) {
    // The branches run in order, so only the first broken rule is reported. listen is checked even
    // when not given, against its default.
    if (o.server.empty() || o.user.empty()) {
        error = "--server and --user are needed";
    } else if (!address_and_port(o.server)) {
        error = "--server takes an IPv4 address and a port: " + line::printable(o.server);
    } else if (!address_and_port(o.listen)) {
        error = "--listen takes an IPv4 address and a port: " + line::printable(o.listen);
    } else if (!dialable(o.user)) {
        error = "--user takes letters, digits and + * # . _ - only";
    } else if (o.sending() == !o.receive_file.empty()) {
        error = "give one of --send FILE and --receive FILE";
    } else if (o.sending() && !dialable(o.to)) {
        error = "--send needs --to NUMBER (letters, digits and + * # . _ - only)";
    } else if (!o.sending() && !o.to.empty()) {
        error = "--to goes with --send; --receive answers a call";
    } else if (o.t38 == T38Mode::offer && !o.sending()) {
        error = "--t38 offer is for the calling side (--send)";
    } else if (o.t38 == T38Mode::sw && o.sending()) {
        error = "--t38 switch is for the answering side (--receive)";
    } else {
        return true;
    }
    return false;
}

}  // namespace

bool parse_peer_options(int argc, char** argv, PeerOptions& o, std::string& error) {
    static const option longs[] = {{"server", required_argument, nullptr, 'S'},
                                   {"user", required_argument, nullptr, 'U'},
                                   {"password", required_argument, nullptr, 'P'},
                                   {"listen", required_argument, nullptr, 'L'},
                                   {"send", required_argument, nullptr, 's'},
                                   {"receive", required_argument, nullptr, 'r'},
                                   {"to", required_argument, nullptr, 'T'},
                                   {"ecm", no_argument, nullptr, 'e'},
                                   {"t38", required_argument, nullptr, '3'},
                                   {"loss", required_argument, nullptr, 'l'},
                                   {"burst", required_argument, nullptr, 'b'},
                                   {"jitter", required_argument, nullptr, 'j'},
                                   {"seed", required_argument, nullptr, 'd'},
                                   {"bye-after-pages", required_argument, nullptr, 'B'},
                                   {"timeout", required_argument, nullptr, 't'},
                                   {"playout", required_argument, nullptr, 'p'},
                                   {"redundancy", required_argument, nullptr, 'R'},
                                   {"verbose", no_argument, nullptr, 'v'},
                                   {nullptr, 0, nullptr, 0}};
    // Resetting optind makes every call start at argv[1]. opterr = 0 stops getopt printing, so
    // problems come back only through error.
    optind = 1;
    opterr = 0;
    int c;
    int index = -1;
    // The leading ':' makes a missing value return ':' instead of '?'. index is reset each turn
    // because getopt_long sets it only for long options.
    while ((index = -1, c = getopt_long(argc, argv, ":v", longs, &index)) != -1) {
        bool ok = true;
        switch (c) {
        case 'S': o.server = optarg; break;
        case 'U': o.user = optarg; break;
        case 'P': o.password = optarg; break;
        case 'L': o.listen = optarg; break;
        case 's': o.send_file = optarg; break;
        case 'r': o.receive_file = optarg; break;
        case 'T': o.to = optarg; break;
        case 'e': o.ecm = true; break;
        case '3': ok = t38_mode(optarg, o.t38); break;
        case 'l': ok = real_in(optarg, 0, 100, o.loss_percent); break;
        case 'b': ok = whole_in(optarg, 1, 100, o.burst); break;
        case 'j': ok = whole_in(optarg, 0, 2000, o.jitter_ms); break;
        // 1L << 30 keeps the seed within unsigned.
        case 'd': ok = whole_in(optarg, 0, 1L << 30, o.seed); break;
        case 'B': ok = whole_in(optarg, 0, 1000, o.bye_after_pages); break;
        case 't': ok = whole_in(optarg, 1, 86400, o.timeout_s); break;
        case 'p': ok = whole_in(optarg, 20, 1000, o.playout_ms); break;
        case 'R': ok = whole_in(optarg, 0, 7, o.redundancy); break;
        case 'v': ++o.verbosity; break;
        // argv[optind - 1] is taken as the argument just read, to name it in the message.
        case ':': error = "option " + line::printable(argv[optind - 1]) + " needs a value"; return false;
        default: error = "unknown option " + line::printable(argv[optind - 1]); return false;
        }
        if (!ok) {
            // Only long options can set ok to false, since -v is the sole short option. So index
            // names the option that was read.
            error = "bad value \"" + line::printable(optarg) + "\" for --" + longs[index].name;
            return false;
        }
    }
    if (optind != argc) {
        error = "unexpected argument " + line::printable(argv[optind]);
        return false;
    }
    // loss is a share from 0 to 1: --loss 5 gives loss_percent 5 and loss 0.05.
    o.loss = o.loss_percent / 100;
    return check_mix(o, error);
}

}  // namespace kivo::sippeer

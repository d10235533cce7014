#include "line/options.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <tiffio.h>
#include <unistd.h>

namespace kivo::line {

namespace {

const char usage_text[] =
    "Usage: kivoline [OPTION]... FAR-END\n"
    "A software phone line: fax modems on pseudo-terminals and a far end.\n"
    "Far end (one of):\n"
    "  -r, --receive FILE    a fax machine that answers modem A's call and\n"
    "                        receives into FILE (TIFF; %d in FILE: the call's\n"
    "                        number, a file per call)\n"
    "  -s, --send FILE       a fax machine that calls modem A and sends FILE (TIFF)\n"
    "  -p, --pair            modem B on a second pseudo-terminal; a dial on one\n"
    "                        rings the other\n"
    "  -2, --class2 FILE     modem A is a Class 2 modem; the far end decodes the\n"
    "                        pages into FILE (TIFF)\n"
    "Options:\n"
    "  -l, --link PATH       link modem A's device to PATH\n"
    "  -L, --link-b PATH     link modem B's device to PATH (--pair)\n"
    "  -o, --outcome WHAT    answer (default), busy, no-answer, no-dialtone,\n"
    "                        hangup-after-b, hangup-in-page (--send: 1.5 s\n"
    "                        into page 1; --receive: in the page --cut-page\n"
    "                        names); a list such as\n"
    "                        busy,no-answer gives each call its own outcome,\n"
    "                        the last one for every further call\n"
    "  -c, --calls N         --send: the far end calls N times, each call 5 s\n"
    "                        after the last one is over (default 1)\n"
    "  -P, --cut-page N      --receive with hangup-in-page: the far end hangs up\n"
    "                        during page N (default 1)\n"
    "  -n, --noise DBM0      white noise on the line at this level (e.g. -30)\n"
    "  -d, --delay MS        one-way line delay in ms (default 40)\n"
    "  -i, --ident TEXT      the far fax machine's identifier (default kivoline)\n"
    "  -m, --modems LIST     the far fax machine's modulations, from v27,v29,v17\n"
    "                        (default all three)\n"
    "  -1, --one-d           the far fax machine codes one-dimensionally only\n"
    "                        (default: two-dimensional coding where offered)\n"
    "  -b, --bad N,...       Class 2: page transmissions the far end finds bad\n"
    "  -t, --retrain N,...   Class 2: page transmissions answered good, retrain\n"
    "  -k, --keep            stay up when the program closes the port\n"
    "  -v, --verbose         more log lines on standard error (repeat for more)\n"
    "  -q, --quiet           only errors and the summary\n"
    "  -h, --help            show this help\n"
    "Ends when the program that opened the port closes it, or on SIGINT/SIGTERM,\n"
    "with a summary line; exit status 0 when the far end's fax call ended well.\n"
    "The manual page tells more: man kivoline\n";

bool parse_outcome(const std::string& text, Outcome& outcome)
{
    static const std::pair<const char*, Outcome> names[] = {
        {"answer", Outcome::answer},           {"busy", Outcome::busy},
        {"no-answer", Outcome::no_answer},     {"no-dialtone", Outcome::no_dialtone},
        {"hangup-after-b", Outcome::hangup_after_b},
        {"hangup-in-page", Outcome::hangup_in_page}};
    for (const auto& [name, value] : names) {
        if (text == name) {
            outcome = value;
            return true;
        }
    }
    return false;
}

// One outcome, or a comma-separated list of them, one per call placed.
bool parse_outcomes(const std::string& text, Options& o)
{
    o.later_outcomes.clear();
    std::size_t i = 0;
    bool first = true;
    while (i <= text.size()) {
        std::size_t end = text.find(',', i);
        if (end == std::string::npos)
            end = text.size();
        Outcome outcome{};
        if (!parse_outcome(text.substr(i, end - i), outcome))
            return false;
        if (first)
            o.outcome = outcome;
        else
            o.later_outcomes.push_back(outcome);
        first = false;
        i = end + 1;
    }
    return true;
}

bool parse_int(const char* text, long low, long high, long& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}

bool parse_modems(const std::string& text, int& modems)
{
    modems = 0;
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t end = text.find(',', i);
        if (end == std::string::npos)
            end = text.size();
        const std::string name = text.substr(i, end - i);
        if (name == "v27")
            modems |= 1;
        else if (name == "v29")
            modems |= 2;
        else if (name == "v17")
            modems |= 4;
        else
            return false;
        i = end + 1;
    }
    return true;
}

bool parse_list(const std::string& text, std::set<int>& into)
{
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t end = text.find(',', i);
        if (end == std::string::npos)
            end = text.size();
        long n = 0;
        if (!parse_int(text.substr(i, end - i).c_str(), 1, 10000, n))
            return false;
        into.insert(static_cast<int>(n));
        i = end + 1;
    }
    return true;
}

}  // namespace

int parse_options(int argc, char** argv, Options& o)
{
    static const option long_options[] = {
        {"receive", required_argument, nullptr, 'r'}, {"send", required_argument, nullptr, 's'},
        {"pair", no_argument, nullptr, 'p'},          {"class2", required_argument, nullptr, '2'},
        {"link", required_argument, nullptr, 'l'},    {"link-b", required_argument, nullptr, 'L'},
        {"outcome", required_argument, nullptr, 'o'}, {"noise", required_argument, nullptr, 'n'},
        {"delay", required_argument, nullptr, 'd'},   {"ident", required_argument, nullptr, 'i'},
        {"modems", required_argument, nullptr, 'm'},  {"one-d", no_argument, nullptr, '1'},
        {"bad", required_argument, nullptr, 'b'},     {"retrain", required_argument, nullptr, 't'},
        {"calls", required_argument, nullptr, 'c'},   {"cut-page", required_argument, nullptr, 'P'},
        {"keep", no_argument, nullptr, 'k'},          {"verbose", no_argument, nullptr, 'v'},
        {"quiet", no_argument, nullptr, 'q'},         {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0}};
    auto fail = [](const std::string& message) {
        std::fprintf(stderr, "kivoline: %s\nTry 'kivoline --help'.\n", message.c_str());
        return 2;
    };
    auto set_mode = [&](Mode mode, const char* file) {
        if (o.mode != Mode::none)
            return false;
        o.mode = mode;
        if (file != nullptr)
            o.file = file;
        return true;
    };
    int c;
    long n = 0;
    opterr = 0;  // the messages below say it in one line
    while ((c = getopt_long(argc, argv, "r:s:p2:l:L:o:n:d:i:m:1b:t:c:P:kvqh", long_options, nullptr)) != -1) {
        switch (c) {
        case 'r': case 's': case 'p': case '2':
            if (!set_mode(c == 'r' ? Mode::receive : c == 's' ? Mode::send : c == 'p' ? Mode::pair : Mode::class2,
                          c == 'p' ? nullptr : optarg))
                return fail("choose one far end");
            break;
        case 'l': o.link_a = optarg; break;
        case 'L': o.link_b = optarg; break;
        case 'o':
            if (!parse_outcomes(optarg, o))
                return fail(std::string("unknown outcome: ") + optarg);
            break;
        case 'n':
            if (!parse_int(optarg, -90, 0, n))
                return fail(std::string("noise level must be -90 to 0 dBm0: ") + optarg);
            o.noise = static_cast<float>(n);
            break;
        case 'd':
            if (!parse_int(optarg, 0, 2000, n))
                return fail(std::string("delay must be 0 to 2000 ms: ") + optarg);
            o.delay_ms = static_cast<int>(n);
            break;
        case 'i':
            if (std::strlen(optarg) > 20)
                return fail("the identifier has at most 20 characters");
            o.ident = optarg;
            break;
        case 'm':
            if (!parse_modems(optarg, o.far_modems))
                return fail(std::string("expected modulations like v27,v29: ") + optarg);
            break;
        case 'b':
        case 't':
            if (!parse_list(optarg, c == 'b' ? o.bad : o.retrain))
                return fail(std::string("expected page numbers like 1,3: ") + optarg);
            break;
        case '1': o.far_one_d = true; break;
        case 'c':
            if (!parse_int(optarg, 1, 1000, n))
                return fail(std::string("calls must be 1 to 1000: ") + optarg);
            o.calls = static_cast<int>(n);
            break;
        case 'P':
            if (!parse_int(optarg, 1, 1000, n))
                return fail(std::string("the page to cut must be 1 to 1000: ") + optarg);
            o.cut_page = static_cast<int>(n);
            break;
        case 'k': o.keep = true; break;
        case 'v': ++o.verbosity; break;
        case 'q': o.verbosity = log_error; break;
        case 'h': std::fputs(usage_text, stdout); return -1;
        default:
            return fail(std::string(optopt != 0 && std::strchr("rs2lLondimbtcP", optopt) != nullptr
                                        ? "missing value for an option: "
                                        : "unknown option: ") +
                        argv[optind - 1]);
        }
    }
    if (optind < argc)
        return fail(std::string("unexpected argument: ") + argv[optind]);
    if (o.mode == Mode::none)
        return fail("choose a far end: --receive, --send, --pair or --class2");
    if (!o.link_b.empty() && o.mode != Mode::pair)
        return fail("--link-b needs --pair");
    if (!o.later_outcomes.empty() && (o.mode == Mode::class2 || (o.mode == Mode::send && o.calls == 1)))
        return fail("a list of outcomes needs --receive, --pair or --send with --calls");
    if (o.calls > 1 && o.mode != Mode::send)
        return fail("--calls needs --send");
    auto in_page = [](Outcome x) { return x == Outcome::hangup_in_page; };
    if (o.mode != Mode::send && o.mode != Mode::receive &&
        (in_page(o.outcome) || std::any_of(o.later_outcomes.begin(), o.later_outcomes.end(), in_page)))
        return fail("hangup-in-page needs --send or --receive");
    if (o.mode == Mode::pair && (o.outcome == Outcome::hangup_after_b ||
                                 std::count(o.later_outcomes.begin(), o.later_outcomes.end(),
                                            Outcome::hangup_after_b) > 0))
        return fail("hangup-after-b needs a far fax machine, not --pair");
    if ((!o.bad.empty() || !o.retrain.empty()) && o.mode != Mode::class2)
        return fail("--bad and --retrain need --class2");
    return 0;
}

// The far end reads the file to send with the fax engine, which takes
// one-bit images of a fax page width; anything else fails only in the call.
bool check_file_to_send(const std::string& file)
{
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
    TIFF* tiff = TIFFOpen(file.c_str(), "r");
    if (tiff == nullptr) {
        log_line(log_error, "%s: cannot read it as a TIFF file", file.c_str());
        return false;
    }
    uint32_t width = 0;
    uint16_t bits = 1;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFClose(tiff);
    if (bits != 1 || (width != 1728 && width != 2048 && width != 2432)) {
        log_line(log_error, "%s: not a fax image (one bit per pel, 1728 pels wide)", file.c_str());
        return false;
    }
    return true;
}

// The received pages go into file: its directory must take it.
bool check_file_to_write(const std::string& file)
{
    std::string dir = file.find('/') == std::string::npos ? "." : file.substr(0, file.rfind('/') + 1);
    if (::access(dir.c_str(), W_OK) != 0) {
        log_line(log_error, "%s: cannot write there: %s", file.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace kivo::line

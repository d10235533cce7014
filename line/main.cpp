// kivoline: a software phone line with fax modems on pseudo-terminals.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <memory>
#include <optional>
#include <string>
#include <tiffio.h>
#include <unistd.h>

#include "line/class1_modem.h"
#include "line/class2_modem.h"
#include "line/exchange.h"
#include "line/log.h"
#include "line/pty_port.h"

namespace kivo::line {
namespace {

volatile std::sig_atomic_t stop_signal = 0;

void on_signal(int signal) { stop_signal = signal; }

const char usage_text[] =
    "Usage: kivoline [OPTION]... FAR-END\n"
    "A software phone line: fax modems on pseudo-terminals and a far end.\n"
    "Far end (one of):\n"
    "  -r, --receive FILE    a fax machine that answers modem A's call and\n"
    "                        receives into FILE (TIFF)\n"
    "  -s, --send FILE       a fax machine that calls modem A and sends FILE (TIFF)\n"
    "  -p, --pair            modem B on a second pseudo-terminal; a dial on one\n"
    "                        rings the other\n"
    "  -2, --class2 FILE     modem A is a Class 2 modem; the far end decodes the\n"
    "                        pages into FILE (TIFF)\n"
    "Options:\n"
    "  -l, --link PATH       link modem A's device to PATH\n"
    "  -L, --link-b PATH     link modem B's device to PATH (--pair)\n"
    "  -o, --outcome WHAT    answer (default), busy, no-answer, no-dialtone,\n"
    "                        hangup-after-b\n"
    "  -n, --noise DBM0      white noise on the line at this level (e.g. -30)\n"
    "  -d, --delay MS        one-way line delay in ms (default 40)\n"
    "  -i, --ident TEXT      the far fax machine's identifier (default kivoline)\n"
    "  -b, --bad N,...       Class 2: page transmissions the far end finds bad\n"
    "  -t, --retrain N,...   Class 2: page transmissions answered good, retrain\n"
    "  -k, --keep            stay up when the program closes the port\n"
    "  -v, --verbose         more log lines on standard error (repeat for more)\n"
    "  -q, --quiet           only errors and the summary\n"
    "  -h, --help            show this help\n"
    "Ends when the program that opened the port closes it, or on SIGINT/SIGTERM,\n"
    "with a summary line; exit status 0 when the far end's fax call ended well.\n";

enum class Mode { none, receive, send, pair, class2 };

struct Options {
    Mode mode = Mode::none;
    std::string file;
    std::string link_a;
    std::string link_b;
    Outcome outcome = Outcome::answer;
    std::optional<float> noise;
    int delay_ms = 40;
    std::string ident = "kivoline";
    std::set<int> bad;
    std::set<int> retrain;
    bool keep = false;
    int verbosity = log_call;
};

bool parse_outcome(const std::string& text, Outcome& outcome)
{
    static const std::pair<const char*, Outcome> names[] = {
        {"answer", Outcome::answer},           {"busy", Outcome::busy},
        {"no-answer", Outcome::no_answer},     {"no-dialtone", Outcome::no_dialtone},
        {"hangup-after-b", Outcome::hangup_after_b}};
    for (const auto& [name, value] : names) {
        if (text == name) {
            outcome = value;
            return true;
        }
    }
    return false;
}

bool parse_int(const char* text, long low, long high, long& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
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

// Returns 0 to go on, or the exit status.
int parse_options(int argc, char** argv, Options& o)
{
    static const option long_options[] = {
        {"receive", required_argument, nullptr, 'r'}, {"send", required_argument, nullptr, 's'},
        {"pair", no_argument, nullptr, 'p'},          {"class2", required_argument, nullptr, '2'},
        {"link", required_argument, nullptr, 'l'},    {"link-b", required_argument, nullptr, 'L'},
        {"outcome", required_argument, nullptr, 'o'}, {"noise", required_argument, nullptr, 'n'},
        {"delay", required_argument, nullptr, 'd'},   {"ident", required_argument, nullptr, 'i'},
        {"bad", required_argument, nullptr, 'b'},     {"retrain", required_argument, nullptr, 't'},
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
    while ((c = getopt_long(argc, argv, "r:s:p2:l:L:o:n:d:i:b:t:kvqh", long_options, nullptr)) != -1) {
        switch (c) {
        case 'r': case 's': case 'p': case '2':
            if (!set_mode(c == 'r' ? Mode::receive : c == 's' ? Mode::send : c == 'p' ? Mode::pair : Mode::class2,
                          c == 'p' ? nullptr : optarg))
                return fail("choose one far end");
            break;
        case 'l': o.link_a = optarg; break;
        case 'L': o.link_b = optarg; break;
        case 'o':
            if (!parse_outcome(optarg, o.outcome))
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
        case 'b':
        case 't':
            if (!parse_list(optarg, c == 'b' ? o.bad : o.retrain))
                return fail(std::string("expected page numbers like 1,3: ") + optarg);
            break;
        case 'k': o.keep = true; break;
        case 'v': ++o.verbosity; break;
        case 'q': o.verbosity = log_error; break;
        case 'h': std::fputs(usage_text, stdout); return -1;
        default: return fail("unknown option");
        }
    }
    if (optind < argc)
        return fail(std::string("unexpected argument: ") + argv[optind]);
    if (o.mode == Mode::none)
        return fail("choose a far end: --receive, --send, --pair or --class2");
    if (!o.link_b.empty() && o.mode != Mode::pair)
        return fail("--link-b needs --pair");
    if (o.mode == Mode::pair && o.outcome == Outcome::hangup_after_b)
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

bool open_port(PtyPort& port, const std::string& link, const char* name)
{
    std::string error;
    if (!port.open(error) || (!link.empty() && !port.link(link, error))) {
        log_line(log_error, "%s", error.c_str());
        return false;
    }
    if (link.empty())
        std::printf("modem %s: %s\n", name, port.slave_path().c_str());
    else
        std::printf("modem %s: %s linked as %s\n", name, port.slave_path().c_str(), link.c_str());
    std::fflush(stdout);
    return true;
}

void install_signals()
{
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

// Real-time pacing: one block every 20 ms on absolute monotonic deadlines, so
// that the time spent working does not add up to drift.
class Pacer {
public:
    Pacer() { clock_gettime(CLOCK_MONOTONIC, &deadline_); }
    void wait()
    {
        deadline_.tv_nsec += block_ms * 1000000L;
        if (deadline_.tv_nsec >= 1000000000L) {
            deadline_.tv_nsec -= 1000000000L;
            ++deadline_.tv_sec;
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long behind_ms = (now.tv_sec - deadline_.tv_sec) * 1000 + (now.tv_nsec - deadline_.tv_nsec) / 1000000;
        if (behind_ms > 200) {
            // Stopped for a while (suspended, overloaded): start afresh
            // rather than rushing through the missed blocks.
            log_line(log_modem, "line: %ld ms behind real time", behind_ms);
            deadline_ = now;
            return;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline_, nullptr) == EINTR && !stop_signal) {
        }
    }

private:
    timespec deadline_{};
};

// Tracks the program on each port: the run ends once a program was there and
// none is left.
struct Presence {
    bool ever = false;
    bool done(std::initializer_list<PtyPort*> ports) const
    {
        if (!ever)
            return false;
        for (PtyPort* p : ports)
            if (p != nullptr && p->program_present())
                return false;
        return true;
    }
};

void print_summary(const CallSummary& s)
{
    std::string line = "summary:";
    char part[160];
    if (s.pages >= 0) {
        std::snprintf(part, sizeof part, " pages=%d rate=%d resolution=%s", s.pages, s.bit_rate,
                      s.resolution.c_str());
        line += part;
    }
    line += " result=" + s.result;
    if (s.completion >= 0) {
        std::snprintf(part, sizeof part, " t30=%d remote=\"%s\"", s.completion,
                      printable(s.remote_id).c_str());
        line += part;
    }
    log_line(log_error, "%s", line.c_str());
}

// Follows the program on a modem's port; true when it has just opened it.
// Closing the port, like dropping DTR, hangs up and resets the modem.
bool watch_port(Class1Modem& modem, Exchange& exchange)
{
    switch (modem.port().check()) {
    case PortEvent::opened:
        log_line(log_call, "%s: the program opened the port", modem.name().c_str());
        return true;
    case PortEvent::closed:
        log_line(log_call, "%s: the program closed the port", modem.name().c_str());
        break;
    case PortEvent::dtr_dropped:
        log_line(log_call, "%s: DTR dropped (speed 0)", modem.name().c_str());
        break;
    case PortEvent::none:
        return false;
    }
    exchange.hang_up(modem);
    modem.reset();
    return false;
}

int run_class1(const Options& o)
{
    LineOptions line;
    line.far_end = o.mode == Mode::receive ? FarEnd::receiver : o.mode == Mode::send ? FarEnd::sender : FarEnd::modem;
    line.outcome = o.outcome;
    line.file = o.file;
    line.ident = o.ident;
    line.delay_ms = o.delay_ms;
    line.noise = o.noise.has_value();
    line.noise_dbm0 = o.noise.value_or(0.0f);

    PtyPort port_a;
    std::unique_ptr<PtyPort> port_b;
    if (!open_port(port_a, o.link_a, "A"))
        return 2;
    if (o.mode == Mode::pair) {
        port_b = std::make_unique<PtyPort>();
        if (!open_port(*port_b, o.link_b, "B"))
            return 2;
    }
    Exchange exchange(line);
    Class1Modem modem_a("A", port_a, exchange);
    std::unique_ptr<Class1Modem> modem_b;
    if (port_b != nullptr)
        modem_b = std::make_unique<Class1Modem>("B", *port_b, exchange);
    exchange.attach(&modem_a, modem_b.get());

    Presence presence;
    Pacer pacer;
    bool call_was_over = false;
    while (!stop_signal) {
        for (Class1Modem* modem : {&modem_a, modem_b.get()}) {
            if (modem == nullptr)
                continue;
            if (watch_port(*modem, exchange) && modem == &modem_a)
                exchange.program_arrived();
            presence.ever = presence.ever || modem->port().program_present();
            modem->service_port();
        }
        exchange.step();
        port_a.flush();
        if (port_b != nullptr)
            port_b->flush();
        // Staying up for more calls, each call gets its own summary.
        if (o.keep && exchange.call_over() && !call_was_over)
            print_summary(exchange.summary());
        call_was_over = exchange.call_over();
        if (!o.keep && presence.done({&port_a, port_b.get()})) {
            exchange.step();  // carries out the last hang-up
            break;
        }
        pacer.wait();
    }
    if (stop_signal)
        log_line(log_call, "stopped by signal %d", static_cast<int>(stop_signal));
    CallSummary s = exchange.summary();
    print_summary(s);
    return s.ok ? 0 : 1;
}

int run_class2(const Options& o)
{
    PtyPort port;
    if (!open_port(port, o.link_a, "A"))
        return 2;
    Class2Options c2;
    c2.file = o.file;
    c2.ident = o.ident;
    c2.outcome = o.outcome;
    c2.bad = o.bad;
    c2.retrain = o.retrain;
    Class2Modem modem(c2, [&port](const std::string& text) {
        port.write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    });
    Presence presence;
    Pacer pacer;
    while (!stop_signal) {
        switch (port.check()) {
        case PortEvent::opened:
            log_line(log_call, "A: the program opened the port");
            presence.ever = true;
            break;
        case PortEvent::closed:
        case PortEvent::dtr_dropped:
            log_line(log_call, "A: the program closed the port or dropped DTR");
            modem.reset();
            break;
        case PortEvent::none:
            break;
        }
        uint8_t buffer[1024];
        std::size_t n;
        while (modem.accepts_input() && (n = port.read(buffer, sizeof buffer)) > 0)
            for (std::size_t i = 0; i < n; ++i)
                modem.input(buffer[i]);
        modem.tick();
        port.flush();
        if (!o.keep && presence.done({&port}))
            break;
        pacer.wait();
    }
    modem.finish();
    const Class2Result& r = modem.result();
    CallSummary s;
    s.result = r.result;
    s.ok = r.done;
    if (r.dialled) {
        s.pages = r.pages_good;
        s.bit_rate = r.bit_rate;
        s.resolution = r.fine ? "fine" : "standard";
    }
    print_summary(s);
    return s.ok ? 0 : 1;
}

}  // namespace
}  // namespace kivo::line

int main(int argc, char** argv)
{
    using namespace kivo::line;
    Options options;
    int status = parse_options(argc, argv, options);
    if (status != 0)
        return status < 0 ? 0 : status;
    set_verbosity(options.verbosity);
    if (options.mode == Mode::send ? !check_file_to_send(options.file)
        : (options.mode == Mode::receive || options.mode == Mode::class2) && !check_file_to_write(options.file))
        return 2;
    install_signals();
    return options.mode == Mode::class2 ? run_class2(options) : run_class1(options);
}

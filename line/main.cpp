// kivoline: a software phone line with fax modems on pseudo-terminals.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "line/class1_modem.h"
#include "line/class2_modem.h"
#include "line/exchange.h"
#include "line/log.h"
#include "line/options.h"
#include "line/pacer.h"
#include "line/pty_port.h"

namespace kivo::line {
namespace {

// Only the handler sets this. Both run loops test it on each pass and pass it to the pacer, so a
// signal ends the run after the current block.
volatile std::sig_atomic_t stop_signal = 0;

void on_signal(int signal) { stop_signal = signal; }

bool open_port(PtyPort& port, const std::string& link, const char* name) {
    std::string error;
    // open is tried first, and link only when a path was given; either failure leaves its message
    // in error.
    if (!port.open(error) || (!link.empty() && !port.link(link, error))) {
        log_line(log_error, "%s", error.c_str());
        return false;
    }
    if (link.empty())
        std::printf("modem %s: %s\n", name, port.slave_path().c_str());
    else
        std::printf("modem %s: %s linked as %s\n", name, port.slave_path().c_str(), link.c_str());
    // The device paths go to standard output and are flushed at once, so a reader sees them while
    // the line is still running.
    std::fflush(stdout);
    return true;
}

void install_signals() {
    // sa_flags stays zero, with no SA_RESTART, so a blocking call that a signal interrupts returns
    // early with EINTR.
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    // A write to a peer that has gone then fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
}

// Tracks the program on each port: the run ends once a program was there and
// none is left.
struct Presence {
    bool ever = false;
    bool done(std::initializer_list<PtyPort*> ports) const {
        // Until some port has had a program the run is never done, so the line waits at the start
        // for its first program; a null port, such as a missing modem B, is skipped.
        if (!ever) return false;
        for (PtyPort* p : ports)
            if (p != nullptr && p->program_present()) return false;
        return true;
    }
};

void print_summary(const CallSummary& s) {
    std::string line = "summary:";
    char part[160];
    // A negative page count means the pages are not known, so pages, rate and resolution are left
    // out.
    if (s.pages >= 0) {
        std::snprintf(part, sizeof part, " pages=%d rate=%d resolution=%s", s.pages, s.bit_rate, s.resolution.c_str());
        line += part;
    }
    line += " result=" + s.result;
    if (s.completion >= 0) {
        std::snprintf(part, sizeof part, " t30=%d remote=\"%s\"", s.completion, printable(s.remote_id).c_str());
        line += part;
    }
    // Logged at log_error, so the summary still prints with --quiet.
    log_line(log_error, "%s", line.c_str());
}

// Follows the program on a modem's port; true when it has just opened it.
// Closing the port, like dropping DTR, hangs up and resets the modem.
bool watch_port(Class1Modem& modem, Exchange& exchange) {
    switch (modem.port().check()) {
    // Only an opening returns true and leaves the modem alone; closing and a DTR drop fall out of
    // the switch, so the exchange hangs up before the modem is reset.
    case PortEvent::opened: log_line(log_call, "%s: the program opened the port", modem.name().c_str()); return true;
    case PortEvent::closed: log_line(log_call, "%s: the program closed the port", modem.name().c_str()); break;
    case PortEvent::dtr_dropped: log_line(log_call, "%s: DTR dropped (speed 0)", modem.name().c_str()); break;
    case PortEvent::none: return false;
    }
    exchange.hang_up(modem);
    modem.reset();
    return false;
}

int run_class1(const Options& o) {
    LineOptions line;
    line.far_end = o.mode == Mode::receive ? FarEnd::receiver : o.mode == Mode::send ? FarEnd::sender : FarEnd::modem;
    line.outcome = o.outcome;
    line.later_outcomes = o.later_outcomes;
    line.calls = o.calls;
    line.cut_page = o.cut_page;
    line.file = o.file;
    line.ident = o.ident;
    line.far_modems = o.far_modems;
    line.far_one_d = o.far_one_d;
    // T.6 is used only with error correction, so --t6 turns error correction on too.
    line.far_ecm = o.far_ecm || o.far_t6;
    line.far_t6 = o.far_t6;
    line.delay_ms = o.delay_ms;
    line.noise = o.noise.has_value();
    // Without --noise the level is 0 and noise stays off.
    line.noise_dbm0 = o.noise.value_or(0.0f);
    line.noise_seed = o.noise_seed;

    PtyPort port_a;
    std::unique_ptr<PtyPort> port_b;
    if (!open_port(port_a, o.link_a, "A")) return 2;
    if (o.mode == Mode::pair) {
        port_b = std::make_unique<PtyPort>();
        if (!open_port(*port_b, o.link_b, "B")) return 2;
    }
    // The modems hold a reference to the exchange, so it is built first; attach then gives it both
    // modems, with modem B null without --pair.
    Exchange exchange(line);
    Class1Modem modem_a("A", port_a, exchange);
    std::unique_ptr<Class1Modem> modem_b;
    if (port_b != nullptr) modem_b = std::make_unique<Class1Modem>("B", *port_b, exchange);
    exchange.attach(&modem_a, modem_b.get());

    Presence presence;
    Pacer pacer;
    bool call_was_over = false;
    // Each pass is one block: port events and AT traffic for each modem, one exchange step, the
    // ports' output flushed, then the pacer waits out the rest of the block.
    while (!stop_signal) {
        for (Class1Modem* modem : {&modem_a, modem_b.get()}) {
            if (modem == nullptr) continue;
            // Only modem A opening its port counts as the program arriving for the exchange.
            if (watch_port(*modem, exchange) && modem == &modem_a) exchange.program_arrived();
            presence.ever = presence.ever || modem->port().program_present();
            modem->service_port();
        }
        exchange.step();
        port_a.flush();
        if (port_b != nullptr) port_b->flush();
        // Staying up for more calls, each call gets its own summary.
        if ((o.keep || o.calls > 1) && exchange.call_over() && !call_was_over) print_summary(exchange.summary());
        call_was_over = exchange.call_over();
        // With --keep the line stays up for the next program; otherwise the run ends once every
        // program that came has left.
        if (!o.keep && presence.done({&port_a, port_b.get()})) {
            exchange.step();  // carries out the last hang-up
            break;
        }
        pacer.wait(stop_signal);
    }
    if (stop_signal) log_line(log_call, "stopped by signal %d", static_cast<int>(stop_signal));
    CallSummary s = exchange.summary();
    print_summary(s);
    // Exit status 0 only when the summary says ok, 1 otherwise; 2 was returned earlier when a port
    // failed to open.
    return s.ok ? 0 : 1;
}

int run_class2(const Options& o) {
    // Class 2 has no exchange: the modem object answers the program itself and writes its replies
    // straight to the port through the callback.
    PtyPort port;
    if (!open_port(port, o.link_a, "A")) return 2;
    Class2Options c2;
    c2.file = o.file;
    c2.ident = o.ident;
    c2.outcome = o.outcome;
    c2.bad = o.bad;
    c2.retrain = o.retrain;
    c2.one_d = o.far_one_d;
    c2.ecm = o.far_ecm || o.far_t6;
    c2.t6 = o.far_t6;
    Class2Modem modem(c2, [&port](const std::string& text) {
        port.write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    });
    Presence presence;
    Pacer pacer;
    while (!stop_signal) {
        switch (port.check()) {
        // Only an opening counts toward presence; a close and a DTR drop are treated alike and
        // reset the modem.
        case PortEvent::opened:
            log_line(log_call, "A: the program opened the port");
            presence.ever = true;
            break;
        case PortEvent::closed:
        case PortEvent::dtr_dropped:
            log_line(log_call, "A: the program closed the port or dropped DTR");
            modem.reset();
            break;
        case PortEvent::none: break;
        }
        uint8_t buffer[1024];
        std::size_t n;
        // The port is read only while the modem accepts input, so bytes it cannot take yet stay
        // unread in the port.
        while (modem.accepts_input() && (n = port.read(buffer, sizeof buffer)) > 0)
            for (std::size_t i = 0; i < n; ++i) modem.input(buffer[i]);
        modem.tick();
        port.flush();
        if (!o.keep && presence.done({&port})) break;
        pacer.wait(stop_signal);
    }
    // finish comes before the result is read.
    modem.finish();
    const Class2Result& r = modem.result();
    CallSummary s;
    s.result = r.result;
    s.ok = r.done;
    // Pages, rate and resolution are filled in only for a dialled call; otherwise pages stays -1
    // and print_summary leaves them out.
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

int main(int argc, char** argv) {
    using namespace kivo::line;
    Options options;
    int status = parse_options(argc, argv, options);
    // parse_options returns -1 after printing the help, which exits with 0; a positive status is a
    // usage error and is returned as it is.
    if (status != 0) return status < 0 ? 0 : status;
    set_verbosity(options.verbosity);
    // Files are checked before any port opens: --send needs a readable fax TIFF, --receive and
    // --class2 need a writable directory, and --pair needs no file.
    if (options.mode == Mode::send
            ? !check_file_to_send(options.file)
            : (options.mode == Mode::receive || options.mode == Mode::class2) && !check_file_to_write(options.file))
        return 2;
    install_signals();
    return options.mode == Mode::class2 ? run_class2(options) : run_class1(options);
}

// kivosip: the SIP line as a program of its own, started by kivod when the
// settings name a SIP server. Its channels are Class 1 fax modems on
// pseudo-terminals linked as DIR/sip0 ...; what happens on the line goes
// to standard output as one JSON object per line (for kivod), and to
// standard error as log lines.
//
//   kivosip -c CONFIG --links DIR [-v]
//
// Exit status: 0 after SIGTERM or SIGINT, 1 when SIP cannot be bound or a
// channel cannot be opened, 2 for bad options or settings.
#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "line/log.h"
#include "platform/least_rights.h"
#include "platform/syscall_filter.h"
#include "settings/config.h"
#include "settings/config_check.h"
#include "settings/sip_config.h"
#include "sip/sip_line.h"
#include "sip/sip_stack.h"

namespace kivo::sip {
namespace {

volatile std::sig_atomic_t stop_signal = 0;
void on_signal(int signal) { stop_signal = signal; }

// After the signal, the BYEs, CANCELs and the unregistration have this
// long to go out before the program ends.
constexpr long closing_ticks = 1000 / line::block_ms;

void emit(const nlohmann::json& event) {
    std::cout << event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n' << std::flush;
}

const char usage[] = "usage: kivosip -c CONFIG --links DIR [-v]\n";

int run(int argc, char** argv) {
    static const option longs[] = {{"config", required_argument, nullptr, 'c'},
                                   {"links", required_argument, nullptr, 'l'},
                                   {"verbose", no_argument, nullptr, 'v'},
                                   {nullptr, 0, nullptr, 0}};
    std::string config_path, links;
    int verbosity = line::log_call;
    int c;
    while ((c = getopt_long(argc, argv, "c:l:v", longs, nullptr)) != -1) {
        switch (c) {
        case 'c': config_path = optarg; break;
        case 'l': links = optarg; break;
        case 'v': ++verbosity; break;
        default: std::fputs(usage, stderr); return 2;
        }
    }
    if (optind != argc || config_path.empty() || links.empty()) {
        std::fputs(usage, stderr);
        return 2;
    }
    line::set_log_program("kivosip");
    line::set_verbosity(verbosity);
    SipConfig config;
    std::string error;
    // kivo.cfg is read strictly, as kivod reads it: a line that is no
    // setting stops the start with its number.
    if (std::ifstream file(config_path, std::ios::binary); file) {
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (const std::vector<std::string> errors = config_errors(send_config, text); !errors.empty()) {
            line::log_line(line::log_error, "%s", line::printable(config_path + ": " + errors.front()).c_str());
            return 2;
        }
    }
    if (!read_sip_config(config_path, config, error)) {
        line::log_line(line::log_error, "%s", line::printable(error).c_str());
        return 2;
    }
    if (!config.enabled() || config.user.empty()) {
        line::log_line(line::log_error, "%s: %s is not set", line::printable(config_path).c_str(),
                       config.enabled() ? "SipUser" : "SipServer");
        return 2;
    }
    if (!config.warning.empty()) line::log_line(line::log_error, "%s", line::printable(config.warning).c_str());
    if (::mkdir(links.c_str(), 0750) != 0 && errno != EEXIST) {
        line::log_line(line::log_error, "cannot make %s: %s", line::printable(links).c_str(), std::strerror(errno));
        return 1;
    }
    // From here on it reads the network: it writes nothing but its
    // channels' links and terminals, never kivod's store.
    switch (kivo::confine_writes(kivo::sip_line_writes(links), error)) {
    case kivo::Confinement::confined: break;
    case kivo::Confinement::not_available:
        line::log_line(line::log_error, "runs unconfined: %s", line::printable(error).c_str());
        break;
    case kivo::Confinement::failed:
        line::log_line(line::log_error, "cannot be confined: %s", line::printable(error).c_str());
        return 1;
    }
    // The network is its work; other processes and the kernel's state not.
    if (kivo::refuse_unneeded_syscalls(true, error) == kivo::SyscallFilter::failed) {
        line::log_line(line::log_error, "cannot be confined: %s", line::printable(error).c_str());
        return 1;
    }

    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // kivod going away must not end the line in the middle of a call.
    std::signal(SIGPIPE, SIG_IGN);

    SipLine line(config, LineEvents{.registration =
                                        [](int status, const std::string& reason) {
                                            emit({{"event", "registration"},
                                                  {"registered", status == 200},
                                                  {"status", status},
                                                  {"reason", reason}});
                                        },
                                    .channel =
                                        [](int channel, const char* state, const char* media, const std::string& caller,
                                           const std::string& called) {
                                            emit({{"event", "channel"},
                                                  {"channel", channel},
                                                  {"state", state},
                                                  {"media", media},
                                                  {"caller", caller},
                                                  {"called", called}});
                                        },
                                    .dialled =
                                        [](int channel, int status) {
                                            emit({{"event", "dialled"}, {"channel", channel}, {"status", status}});
                                        },
                                    .confirmed = [] { emit({{"event", "confirmed"}}); }});
    if (!line.open(links, error)) {
        line::log_line(line::log_error, "%s", line::printable(error).c_str());
        return 1;
    }
    emit({{"event", "ready"}, {"channels", line.links()}});
    line::log_line(line::log_call, "%zu channels ready, registering at %s as %s", line.links().size(),
                   config.server.c_str(), config.user.c_str());
    long closing = -1;
    SipStack::run([&] {
        if (stop_signal != 0 && closing < 0) {
            line::log_line(line::log_call, "ending on signal %d", static_cast<int>(stop_signal));
            line.close();
            closing = closing_ticks;
        }
        if (closing >= 0 && closing-- == 0) {
            SipStack::stop();
            return;
        }
        line.tick();
    });
    return 0;
}

}  // namespace
}  // namespace kivo::sip

int main(int argc, char** argv) { return kivo::sip::run(argc, argv); }

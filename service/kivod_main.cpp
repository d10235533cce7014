// kivod: the fax service. Owns the fax ports it is given, sends the
// queue's jobs with retries, answers incoming calls, and serves kivoq on
// a local socket in its state folder.
#include <fcntl.h>
#include <getopt.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "queue/sqlite_queue.h"
#include "document/cover_page.h"
#include "service/daemon.h"
#include "service/lost_store.h"
#include "service/protocol.h"
#include "service/state_folder.h"
#include "service/state_layout.h"
#include "settings/call_log.h"
#include "settings/config.h"
#include "settings/config_check.h"
#include "settings/mail_config.h"
#include "settings/route_rules.h"
#include "settings/service_config.h"
#include "settings/setting_lines.h"
#include "settings/sip_config.h"
#include "web/inbox_index.h"
#include "web/password.h"
#include "web/web_process.h"
#include "web/web_server.h"
#include "web/webhook_post.h"

namespace {

using namespace kivo;

constexpr const char* usage =
    "Usage: kivod [-l DEVICE]... [-w N] [-e PROGRAM] [--web ADDRESS:PORT|off]\n"
    "       kivod --hash-password\n"
    "  -l DEVICE   serve this fax port (once per port; default: FaxPorts in kivo.cfg)\n"
    "  -w N        answer incoming calls after N rings (default 2)\n"
    "  -e PROGRAM  run PROGRAM after each received fax, as kivorec -e does\n"
    "  --web ADDRESS:PORT  serve the web page there (default: WebListen in kivo.cfg,\n"
    "              else 127.0.0.1:8460; port 0 takes a free port; off: no web page)\n"
    "  --hash-password  read a password and print its hash for WebPassword\n"
    "The state folder: KIVO_STATE, else the service's (/var/lib/kivo), else\n"
    "~/.local/state/kivo.\n"
    "The manual page tells more: man kivod\n";

int fail(const std::string& message) {
    std::fprintf(stderr, "kivod: %s\n", message.c_str());
    return 1;
}

bool read_text(const std::string& path, std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return true;
}

// The control socket in the state folder, reachable by every local user:
// who asks is told by the peer credentials, not by the file's mode.
int listen_socket(const std::string& path, std::string& error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        error = path + ": the path is too long for a socket";
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(path.c_str(), 0666) != 0 ||
        listen(fd, 64) != 0) {
        error = path + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// kivod --hash-password: one line from standard input (not echoed on a
// terminal), its hash on standard output.
int hash_password_command() {
    const bool terminal = isatty(STDIN_FILENO) != 0;
    termios old{};
    if (terminal) {
        std::fputs("Password: ", stderr);
        std::fflush(stderr);
        tcgetattr(STDIN_FILENO, &old);
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string password;
    const bool got = static_cast<bool>(std::getline(std::cin, password));
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
        std::fputs("\n", stderr);
    }
    if (!got || password.empty()) return fail("no password given");
    const std::string hash = hash_password(password);
    if (hash.empty()) return fail("the password could not be hashed");
    std::printf("%s\n", hash.c_str());
    return 0;
}

// kivo.cfg as kivod reads it, at its start and again on SIGHUP.
struct SettingsRead {
    std::string path;  // the kivo.cfg found
    std::string text;  // its lines
    ServiceConfig service;
    SipConfig sip;
};

// Reads kivo.cfg (found as kivosend finds it) as kivosend and kivorec read
// it, the service's own lines, the mail and Route lines, the SIP line's
// keys (with sip.cfg beside it) and the cover page's template beside it,
// into `options`' settings and `read`. start_only gets the values only a
// start applies: FaxPorts and WebListen only when the command line did
// not give the ports or the web page's address. False with a one-line
// reason in `error`.
bool read_settings(const std::string& program_dir, bool ports_from_file, bool web_from_file, DaemonOptions& options,
                   SettingsRead& read, std::string& error) {
    // kivod reads the file strictly: a line it cannot read, or a bad
    // value, stops the start (or a reload) with its line, so that no word
    // of it is taken as another setting without a word.
    const ConfigSearch search = config_locate(config_candidates(program_dir, config_env()), config_probe);
    std::string text;
    if (search.found.empty() || !read_text(search.found, text)) {
        error = config_not_found_message(search);
        return false;
    }
    read.path = search.found;
    read.text = text;
    ServiceConfig& service = read.service;
    service = ServiceConfig{};
    std::vector<std::string> errors = config_errors(send_config, text);
    service_config_parse(service, text, &errors);
    MailConfig mail;
    mail_config_parse(mail, text, &errors);
    if (!errors.empty()) {
        error = search.found + ": " + errors.front();
        return false;
    }
    options.config = config_defaults(send_config);
    options.receive_config = config_defaults(receive_config);
    config_parse(options.config, send_config, text);
    config_parse(options.receive_config, receive_config, text);
    // Messages that begin with their key ("MailTo: ..."): the line that set it.
    const auto key_at_line = [&](const std::string& message) {
        return search.found + ": " + setting_line_prefix(text, message.substr(0, message.find(':'))) + message;
    };
    options.policy = RetryPolicy{service.retry_busy, service.retry_no_answer, service.retry_failed, service.max_tries,
                                 service.max_dials};
    options.max_pages = service.max_pages;
    options.keep_received_days = service.keep_received_days;
    options.keep_jobs_days = service.keep_jobs_days;
    options.book_limits = BookLimits{static_cast<std::size_t>(service.book_entries_personal),
                                     static_cast<std::size_t>(service.book_entries_shared)};
    if (!read_sip_config(search.found, read.sip, error)) return false;
    // The cover page's template beside kivo.cfg.
    options.cover_template.clear();
    if (!read_cover_template(directory_of(search.found), options.cover_template, error)) return false;
    options.mail = MailSettings{};
    if (!mail_settings(mail.to, mail.from, mail.command, options.mail, error) ||
        !mail_proof_setting(mail.proof, options.mail.proof, error)) {
        error = key_at_line(error);
        return false;
    }
    options.report_senders.allow = mail.allow;
    options.report_senders.service = geteuid();
    options.report_senders.mail_gateway.reset();
    if (const passwd* gateway = getpwnam(service.mail_gateway_user.c_str()))
        options.report_senders.mail_gateway = gateway->pw_uid;
    std::vector<std::string> route_errors;
    options.routes = route_rules_parse(text, route_errors);
    if (!route_errors.empty()) {
        error = search.found + ": " + route_errors.front();
        return false;
    }
    if (!check_route_rules(options.routes, error)) {
        error = search.found + ": " + error;
        return false;
    }
    // Only compared, never shown: WebPassword and SipPassword by value too.
    const SipConfig& sip = read.sip;
    options.start_only.clear();
    if (ports_from_file) {
        std::string ports;
        for (const std::string& port : service.fax_ports) ports += port + '\n';
        options.start_only.emplace_back("FaxPorts", ports);
    }
    if (web_from_file) options.start_only.emplace_back("WebListen", service.web_listen);
    options.start_only.emplace_back("MetricsListen", service.metrics_listen);
    options.start_only.emplace_back("WebPassword", service.web_password);
    options.start_only.emplace_back("SipServer", sip.server);
    options.start_only.emplace_back("SipUser", sip.user);
    options.start_only.emplace_back("SipPassword", sip.password);
    options.start_only.emplace_back("SipListen", sip.listen);
    options.start_only.emplace_back("SipChannels", std::to_string(sip.channels));
    options.start_only.emplace_back("SipT38", sip.t38 ? "yes" : "no");
    options.start_only.emplace_back("SipRedundancy", std::to_string(sip.redundancy));
    options.start_only.emplace_back("SipPlayout", std::to_string(sip.playout_ms));
    return true;
}

}  // namespace

namespace {

// The job store, opened. A store someone holds the write lock of (an
// admin's sqlite3), or on a full disk, is said once and tried again, a
// little longer apart each time, until it opens or kivod is told to end
// (null then); a store that needs a person ends kivod with its reason.
// SIGHUP and SIGUSR1 are held from here on: the loop reads them, a reload
// or a drain asked for meanwhile included.
std::unique_ptr<kivo::SqliteQueue> open_store(const std::string& path) {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGHUP);
    sigaddset(&held, SIGUSR1);
    sigprocmask(SIG_BLOCK, &held, nullptr);
    sigset_t ending;
    sigemptyset(&ending);
    for (int sig : {SIGTERM, SIGINT}) sigaddset(&ending, sig);
    sigset_t before;
    sigprocmask(SIG_BLOCK, &ending, &before);
    bool told = false;
    for (int wait_s = 1;; wait_s = std::min(wait_s * 2, 8)) {
        try {
            auto queue = std::make_unique<kivo::SqliteQueue>(path);
            if (told) std::printf("kivod: the store takes writes again\n");
            sigprocmask(SIG_SETMASK, &before, nullptr);
            return queue;
        } catch (const kivo::StoreError& e) {
            if (!e.temporary()) {
                sigprocmask(SIG_SETMASK, &before, nullptr);
                throw;
            }
            if (!told) std::printf("kivod: the store can not be written: %s; waiting\n", e.what());
            std::fflush(stdout);
            told = true;
        }
        const timespec wait{wait_s, 0};
        if (sigtimedwait(&ending, nullptr, &wait) > 0) {
            std::printf("kivod: told to end while waiting for the store\n");
            return nullptr;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    DaemonOptions options;
    std::vector<std::string> ports;
    std::string web_listen;
    static const option long_options[] = {{"web", required_argument, nullptr, 'W'},
                                          {"hash-password", no_argument, nullptr, 'H'},
                                          {"help", no_argument, nullptr, 'h'},
                                          {nullptr, 0, nullptr, 0}};
    int opt;
    while ((opt = getopt_long(argc, argv, "l:w:e:h", long_options, nullptr)) != -1) {
        switch (opt) {
        case 'W': web_listen = optarg; break;
        case 'H': return hash_password_command();
        case 'l': ports.push_back(optarg); break;
        case 'w': {
            char* end = nullptr;
            const long n = std::strtol(optarg, &end, 10);
            if (*end != '\0' || n < 1 || n > 20) return fail("-w takes 1 to 20 rings");
            options.rings = static_cast<int>(n);
            break;
        }
        case 'e': options.fax_command = optarg; break;
        case 'h': std::fputs(usage, stdout); return 0;
        default: std::fputs(usage, stderr); return 2;
        }
    }
    if (optind != argc) {
        std::fputs(usage, stderr);
        return 2;
    }

    // kivo.cfg as kivosend and kivorec read it, and the service's own
    // lines; read again by the same reader on SIGHUP.
    const std::string program_dir = program_directory(argv[0]);
    const bool ports_from_file = ports.empty();
    const bool web_from_file = web_listen.empty();
    SettingsRead read;
    if (std::string error; !read_settings(program_dir, ports_from_file, web_from_file, options, read, error))
        return fail(error);
    options.reread = [program_dir, ports_from_file, web_from_file](DaemonOptions& fresh, std::string& error) {
        SettingsRead again;
        return read_settings(program_dir, ports_from_file, web_from_file, fresh, again, error);
    };
    const ServiceConfig& service = read.service;
    const SipConfig& sip = read.sip;
    const std::string& found = read.path;
    // A value found wrong further on: the message gets the line that set it.
    const auto at_line = [&](const std::string& key, const std::string& message) {
        return found + ": " + setting_line_prefix(read.text, key) + message;
    };
    options.ports = ports.empty() ? service.fax_ports : ports;
    // The web page: on loopback without a login; anywhere else only with a
    // password, else kivod does not start.
    if (web_listen.empty()) web_listen = service.web_listen;
    WebSettings web;
    const bool web_on = web_listen != "off";
    if (web_on) {
        std::string error;
        if (!parse_web_listen(web_listen, web.host, web.port, error))
            return fail(web_listen == service.web_listen ? at_line("WebListen", error) : error);
        web.password_hash = service.web_password;
        if (!is_loopback_host(web.host) && web.password_hash.empty())
            return fail("WebListen " + web_listen +
                        " is not a loopback address: set WebPassword (kivod --hash-password) first");
        if (!web.password_hash.empty() && web.password_hash[0] != '$')
            return fail(at_line("WebPassword", "WebPassword is not a hash: make one with kivod --hash-password"));
    }
    // The /metrics page, served by kivod itself where MetricsListen says.
    std::string metrics_host;
    int metrics_port = 0;
    if (service.metrics_listen != "off") {
        std::string error;
        if (!parse_web_listen(service.metrics_listen, metrics_host, metrics_port, error))
            return fail(at_line("MetricsListen", "MetricsListen" + error.substr(error.find(' '))));
    }
    // The SIP line runs when the settings name a SIP server: kivosip,
    // found beside kivod as kivod's other programs are.
    if (sip.enabled()) {
        if (const std::string program = program_dir + "kivosip"; access(program.c_str(), X_OK) == 0)
            options.sip.program = program;
        else
            return fail("SipServer is set, but there is no " + program_dir + "kivosip to run the SIP line");
        options.sip.config_path = found;
    }
    if (options.ports.empty() && !web_on && !sip.enabled())
        return fail("no fax port: give -l DEVICE, set FaxPorts or SipServer in " + found);
    options.log_path = call_log_path(std::getenv("KIVO_LOG"), directory_of(found));

    options.state = daemon_state_folder(state_env());
    if (options.state.empty()) return fail("no state folder: set KIVO_STATE");
    umask(027);
    // Each client and call takes descriptors: as many as the system allows.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    std::error_code ec;
    if (sip.enabled()) options.sip.links = sip_links_folder(options.state);
    for (const std::string& folder : {options.state, jobs_folder(options.state), received_folder(options.state),
                                      spool_path(options.state), sip.enabled() ? options.sip.links : options.state}) {
        std::filesystem::create_directories(folder, ec);
        if (ec) return fail(folder + ": " + ec.message());
    }
    // Everyone who reaches the folder may leave a submission in spool/ while
    // kivod is down, none may list or remove another's (sticky, no read),
    // and each file takes the folder's group, which kivod reads.
    chmod(spool_path(options.state).c_str(), 03733);
    // The system service's folder lets every local user reach the socket;
    // a user's own kivod keeps its folder to itself.
    if (geteuid() == 0) chmod(options.state.c_str(), 0755);
    // One kivod per state folder.
    const std::string lock = lock_path(options.state);
    const int lock_fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0 || flock(lock_fd, LOCK_EX | LOCK_NB) != 0)
        return fail(lock_fd < 0 ? lock + ": " + std::strerror(errno) : "another kivod serves " + options.state);
    if (const std::string lost = lost_store(options.state); !lost.empty()) return fail(lost);
    std::string error;
    options.listen_fd = listen_socket(socket_path_in(options.state), error);
    if (options.listen_fd < 0) return fail(error);
    // The web page's process starts first, while kivod has no thread and
    // no store open: it is forked from a process with nothing to copy but
    // the settings.
    if (web_on) {
        web.state = options.state;
        web.log_path = options.log_path;
        int port = 0;
        options.web_pid = start_web_process(web, options.web_fd, port, error);
        if (options.web_pid < 0) return fail(error);
        options.web_host = web.host;
        options.web_port = port;
        const bool v6 = web.host.find(':') != std::string::npos;
        std::printf("kivod: web page on http://%s%s%s:%d/\n", v6 ? "[" : "", web.host.c_str(), v6 ? "]" : "", port);
        std::fflush(stdout);
    }
    // After the web page's process is forked: it gets no copy of it.
    if (!metrics_host.empty()) {
        options.metrics_fd = metrics_listen_socket(metrics_host, metrics_port, error);
        if (options.metrics_fd < 0) return fail(error);
        const bool v6 = metrics_host.find(':') != std::string::npos;
        std::printf("kivod: metrics on http://%s%s%s:%d/metrics\n", v6 ? "[" : "", metrics_host.c_str(),
                    v6 ? "]" : "", metrics_port);
        std::fflush(stdout);
    }
    try {
        std::unique_ptr<SqliteQueue> opened = open_store(queue_db_path(options.state));
        if (!opened) {
            unlink(socket_path_in(options.state).c_str());
            std::printf("kivod: stopped\n");
            return 0;
        }
        SqliteQueue& queue = *opened;
        options.address_book = &queue;
        options.api_keys = &queue;
        options.webhooks = &queue;
        options.webhook_post = post_webhook;
        // kivoq faxes finds the received faxes as the inbox does, through
        // the same index (read as they change, kept in memory).
        auto inbox = std::make_shared<InboxIndex>(received_folder(options.state));
        options.received_faxes = [inbox](const ReceivedQuery& q) {
            const InboxPage page = inbox->page(InboxQuery{q.offset, q.limit, q.search});
            return ReceivedPage{page.faxes, page.total};
        };
        Daemon daemon(options, queue);
        if (options.ports.empty() && !sip.enabled())
            std::printf("kivod: no fax port: jobs wait until kivod serves one\n");
        const int status = daemon.run();
        unlink(socket_path_in(options.state).c_str());
        return status;
    } catch (const QueueError& e) {
        return fail(e.what());
    }
}

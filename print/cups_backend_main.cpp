// The `kivo` CUPS backend: a print job to the Fax printer becomes a kivo
// job of the user who printed it. CUPS runs it as
//   kivo JOB-ID USER TITLE COPIES OPTIONS [FILE]
// with the document (PDF or PostScript, as the printer's description
// accepts them) in FILE or on standard input. It reads the fax number,
// cover fields and send time from OPTIONS and hands the document to
// `kivoq send` running as USER, so that kivod's own check of the socket's
// peer sees that user and the job, its limits and its report are theirs.
//
// Who may submit as whom: installed mode 0700, CUPS runs the backend as
// root; it reads the document, then becomes USER (groups, group, user)
// before anything runs, and never submits as anyone else. USER is the
// name CUPS gives the job, which CUPS checks only when the printer's
// policy asks for a login: the printer is added with
// printer-op-policy=authenticated (README), so a local user cannot print
// under another's name. Run as anyone but root (a backend of other modes,
// or a cupsd of a user's own), it submits only for the user it runs as.
#include <cups/backend.h>
#include <cups/cups.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "print/print_options.h"
#include "service/protocol.h"

namespace {

using namespace kivo;

// kivoq's exit statuses (kivoq(1)).
constexpr int kivoq_ok = 0;
constexpr int kivoq_no_daemon = 3;
constexpr int kivoq_kept = 4;

// The most of kivoq's messages kept for the job's state.
constexpr std::size_t message_limit = 4096;

// The job ends refused: its reason is the printer's and the job's state
// message, and CUPS cancels the job (the printer goes on with the next).
int refuse(const std::string& why) {
    std::fprintf(stderr, "ERROR: %s\n", printable_line(why, 500).c_str());
    return CUPS_BACKEND_CANCEL;
}

std::vector<std::pair<std::string, std::string>> job_options(const char* text) {
    cups_option_t* options = nullptr;
    const int count = cupsParseOptions(text, 0, &options);
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < count; ++i)
        out.emplace_back(options[i].name != nullptr ? options[i].name : "",
                         options[i].value != nullptr ? options[i].value : "");
    cupsFreeOptions(count, options);
    return out;
}

// The document copied into a file of memory that kivoq opens again as
// /dev/fd/N; -1 with `error` when it cannot be read or is too large.
int document_copy(int in, std::string& error) {
    const int copy = memfd_create("print-job", 0);
    if (copy < 0) {
        error = std::string("no memory file for the document: ") + std::strerror(errno);
        return -1;
    }
    char chunk[65536];
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = read(in, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::string("the document can not be read: ") + std::strerror(errno);
            break;
        }
        if (n == 0) return copy;
        total += static_cast<std::size_t>(n);
        if (total > max_frame_bytes) {
            error = "the document is larger than " + std::to_string(max_frame_bytes / (1024 * 1024)) + " MB";
            break;
        }
        if (write(copy, chunk, static_cast<std::size_t>(n)) != n) {
            error = "the document can not be kept in memory";
            break;
        }
    }
    close(copy);
    return -1;
}

// Becomes `pw`'s user when run as root; otherwise only that user may be
// served. Empty when done, else why not.
std::string become(const passwd& pw) {
    if (geteuid() != 0) {
        if (pw.pw_uid == geteuid()) return {};
        return "the kivo backend runs as user " + std::to_string(geteuid()) +
               " and submits only as that user: " + "install it with mode 0700 so that CUPS runs it as root";
    }
    if (initgroups(pw.pw_name, pw.pw_gid) != 0 || setgid(pw.pw_gid) != 0 || setuid(pw.pw_uid) != 0)
        return std::string("can not become user ") + pw.pw_name + ": " + std::strerror(errno);
    if (getuid() != pw.pw_uid || geteuid() != pw.pw_uid || getegid() != pw.pw_gid)
        return std::string("can not become user ") + pw.pw_name;
    return {};
}

// kivoq beside this program (a build or test tree), else the installed one.
std::string kivoq_path() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<std::size_t>(n));
        dir.erase(dir.rfind('/') + 1);
        if (access((dir + "kivoq").c_str(), X_OK) == 0) return dir + "kivoq";
    }
    return KIVO_BINDIR "/kivoq";
}

// The environment kivoq runs in: the user's own, and the state folder
// cupsd's configuration names (SetEnv KIVO_STATE) when it names one.
std::vector<std::string> kivoq_environment(const passwd& pw) {
    std::vector<std::string> env{"PATH=/usr/bin:/bin", std::string("HOME=") + pw.pw_dir,
                                 std::string("USER=") + pw.pw_name, std::string("LOGNAME=") + pw.pw_name};
    for (const char* name : {"KIVO_STATE", "KIVO_LOG", "LANG", "TZ"})
        if (const char* value = std::getenv(name); value != nullptr) env.push_back(std::string(name) + "=" + value);
    return env;
}

// Runs kivoq send with `words`, the document at descriptor 3; its exit
// status (or -1) and what it printed.
int run_kivoq(const std::vector<std::string>& words, int document, const passwd& pw, std::string& said) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    const std::string program = kivoq_path();
    std::vector<std::string> args{program, "send"};
    args.insert(args.end(), words.begin(), words.end());
    const std::vector<std::string> env = kivoq_environment(pw);
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int null = open("/dev/null", O_RDONLY);
        if (null < 0 || dup2(null, 0) < 0 || dup2(out[1], 1) < 0 || dup2(out[1], 2) < 0 || dup2(document, 3) < 0)
            _exit(127);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    char chunk[1024];
    ssize_t n;
    while ((n = read(out[0], chunk, sizeof chunk)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (said.size() < message_limit) said.append(chunk, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string first_line(const std::string& text) {
    const std::size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stderr, nullptr, _IOLBF, 0);
    // Without arguments CUPS asks which devices the backend offers.
    if (argc == 1) {
        std::puts("direct kivo:/ \"kivo Fax\" \"Fax through kivo\"");
        return CUPS_BACKEND_OK;
    }
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "Usage: %s JOB-ID USER TITLE COPIES OPTIONS [FILE]\n", argv[0]);
        return CUPS_BACKEND_FAILED;
    }
    PrintOptions options;
    std::string error;
    if (!read_print_options(job_options(argv[5]), options, error)) return refuse(error);
    const passwd* found = getpwnam(argv[2]);
    if (found == nullptr) return refuse(std::string("no local user ") + argv[2] + " to fax for");
    passwd pw = *found;
    const std::string name = pw.pw_name, dir = pw.pw_dir;
    pw.pw_name = const_cast<char*>(name.c_str());
    pw.pw_dir = const_cast<char*>(dir.c_str());

    // The document is read while the backend is still CUPS's: the spool
    // file is not the user's to open.
    const int in = argc == 7 ? open(argv[6], O_RDONLY | O_CLOEXEC) : 0;
    if (in < 0) return refuse(std::string("the print file can not be opened: ") + std::strerror(errno));
    const int document = document_copy(in, error);
    if (in != 0) close(in);
    if (document < 0) return refuse(error);
    if (const std::string why = become(pw); !why.empty()) return refuse(why);

    std::string said;
    const int status = run_kivoq(kivoq_send_words(options, "/dev/fd/3"), document, pw, said);
    close(document);
    const std::string line = printable_line(first_line(said), 500);
    if (status == kivoq_ok || status == kivoq_kept) {
        std::fprintf(stderr, "INFO: %s %s\n",
                     status == kivoq_ok ? "queued as kivo job" : "kept for kivod:", line.c_str());
        return CUPS_BACKEND_OK;
    }
    if (status == kivoq_no_daemon) {
        std::fprintf(stderr, "ERROR: %s\n", line.empty() ? "kivod can not be reached" : line.c_str());
        return CUPS_BACKEND_RETRY;
    }
    if (status < 0) return refuse("kivoq could not be run");
    return refuse(line.empty() ? "kivoq refused the fax" : line);
}

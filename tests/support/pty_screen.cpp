/*
 * Runs a program on a pseudo-terminal and feeds everything it writes into a libvterm screen, so a
 * test can read cells and colours back. The constructor forks the child and gives the emulator and
 * the pty window the same size. pump is the one place bytes move from the master side into the
 * emulator; settle, wait_for and wait_exit call it in loops bounded by real elapsed time. type
 * writes key bytes to the master with a pause after each key. status_ stays -1 until wait_exit
 * reaps the child, and the destructor uses it to decide whether to kill.
 */
#include "support/pty_screen.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace kivo::test {

namespace {

using Clock = std::chrono::steady_clock;

// Encodes one code point as 1 to 4 UTF-8 bytes, chosen by its range. For example, U+00E9 is below
// 0x800, so it gives 0xC0|(0xE9>>6)=0xC3, then 0x80|(0xE9&0x3F)=0xA9.
void append_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Truncates toward zero and narrows to int; the callers compare the result against limits in
// milliseconds.
int elapsed_ms(Clock::time_point since) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

}  // namespace

PtyScreen::PtyScreen(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir,
                     int rows, int cols)
    : cols_(cols) {
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    vterm_screen_reset(vterm_obtain_screen(vt_), 1);
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    // forkpty returns 0 in the child and the child's pid in the parent, which also gets master_.
    // On failure it returns -1, and the destructor then skips the kill.
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
        // Exit codes 126 (cannot enter dir) and 127 (exec failed) follow the shell convention, and
        // wait_exit reports them like any other exit.
        if (chdir(dir.c_str()) != 0) _exit(126);
        // putenv keeps the pointer it is given, so each entry is copied to storage that outlives
        // the loop.
        for (const std::string& e : env) putenv(strdup(e.c_str()));
        // Set after the env entries, so it overrides any TERM among them.
        setenv("TERM", "xterm", 1);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(strdup(a.c_str()));
        args.push_back(nullptr);
        // execv takes args[0] as a path without a PATH search, and returns only on failure.
        execv(args[0], args.data());
        _exit(127);
    }
}

PtyScreen::~PtyScreen() {
    // Only a child that wait_exit has not yet reaped is killed and reaped here.
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    vterm_free(vt_);
}

// Takes at most one 4096-byte chunk per call. A timeout, a poll error, end of file or a read error
// feeds nothing to the emulator.
void PtyScreen::pump(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) vterm_input_write(vt_, buf, static_cast<std::size_t>(n));
}

void PtyScreen::type(const std::string& keys) {
    // One key at a time, as typed: a lone Escape must not run into the key
    // after it (the program tells them apart by a pause).
    for (std::size_t i = 0; i < keys.size(); ++i) {
        std::size_t len = 1;
        // Escape followed by '[' or 'O' starts a sequence that runs up to and including the first
        // byte in 0x40..0x7E, and it is written whole. For "\x1b[A", len becomes 2, 'A' (0x41)
        // ends the scan, and ++len gives 3.
        if (keys[i] == '\x1b' && i + 1 < keys.size() && (keys[i + 1] == '[' || keys[i + 1] == 'O')) {
            len = 2;
            while (i + len < keys.size() && !(keys[i + len] >= 0x40 && keys[i + len] <= 0x7E)) ++len;
            ++len;
        }
        [[maybe_unused]] const ssize_t n = ::write(master_, keys.data() + i, len);
        // Moves i to the last byte written. A lone Escape gets 120 ms of quiet, so the program
        // does not join it to the next key; any other key gets 10 ms.
        i += len - 1;
        settle(keys[i] == '\x1b' ? 120 : 10);
    }
}

bool PtyScreen::wait_for(int row, int col, const std::string& want, int limit_ms) {
    const auto start = Clock::now();
    while (true) {
        // want.size() counts bytes but is used as a cell count; each cell gives at least one byte,
        // and substr cuts the text back to compare.
        if (text(row, col, static_cast<int>(want.size())).substr(0, want.size()) == want) return true;
        const int left = limit_ms - elapsed_ms(start);
        if (left <= 0) return false;
        // Pumps in slices of at most 50 ms, so the screen is checked again after each chunk and
        // the limit is overshot only a little.
        pump(std::min(left, 50));
    }
}

void PtyScreen::settle(int ms) {
    const auto start = Clock::now();
    // Keeps pumping for the full time even after output arrives; each poll waits at most the time
    // that remains.
    for (int left = ms; left > 0; left = ms - elapsed_ms(start)) pump(left);
}

std::string PtyScreen::text(int row, int col, int n) {
    VTermScreen* screen = vterm_obtain_screen(vt_);
    std::string out;
    for (int c = col; c < col + n && c < cols_; ++c) {
        VTermScreenCell cell{};
        vterm_screen_get_cell(screen, VTermPos{row, c}, &cell);
        if (cell.chars[0] == 0) out += ' ';
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) append_utf8(out, cell.chars[i]);
    }
    return out;
}

std::string PtyScreen::dump() {
    int rows = 0, cols = 0;
    vterm_get_size(vt_, &rows, &cols);
    std::string out;
    for (int r = 0; r < rows; ++r) out += row(r) + "\n";
    return out;
}

int PtyScreen::colour(int row, int col) {
    VTermScreenCell cell{};
    vterm_screen_get_cell(vterm_obtain_screen(vt_), VTermPos{row, col}, &cell);
    // Returns -1 for the default foreground and for any colour that is not indexed, such as RGB;
    // otherwise it returns the palette index.
    if (VTERM_COLOR_IS_DEFAULT_FG(&cell.fg) || !VTERM_COLOR_IS_INDEXED(&cell.fg)) return -1;
    return cell.fg.indexed.idx;
}

int PtyScreen::wait_exit(int limit_ms) {
    const auto start = Clock::now();
    while (status_ < 0) {
        int st = 0;
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Uses the shell's convention: for example, SIGTERM (15) gives 143.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        // Gives up without killing the child; status_ stays -1, so a later call or the destructor
        // still deals with it.
        if (elapsed_ms(start) > limit_ms) return -1;
        pump(20);
    }
    // After the exit, takes in the output still buffered in the pty, so the screen shows the
    // program's last output.
    settle(50);
    return status_;
}

void PtyScreen::signal(int sig) { ::kill(pid_, sig); }

bool PtyScreen::echo_and_canonical() {
    termios t{};
    // Also returns false when tcgetattr fails, not only when ECHO or ICANON is off.
    if (tcgetattr(master_, &t) != 0) return false;
    return (t.c_lflag & ECHO) != 0 && (t.c_lflag & ICANON) != 0;
}

}  // namespace kivo::test

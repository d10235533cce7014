// Console on a terminal: raw, unechoed key input turned into the DOS key
// codes; unbuffered output; cursor save and restore through ANSI/xterm
// sequences.
#include "platform/console.h"

#include "platform/stop_signal.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

namespace kivo {

namespace {

constexpr int escape = 27;
// Bytes of one terminal sequence arrive together; a lone Escape is followed
// by silence.
constexpr int sequence_gap_ms = 40;

struct Keyboard {
    bool scripted = false;
    termios raw_modes{};    // set again when the program resumes after a suspend
    std::deque<int> queue;  // decoded keys not yet returned (scan codes, script)
    bool ended = false;
    bool raw = false;
    bool tried_raw = false;
    termios saved{};
    bool terminal_script = false;  // bytes "typed" on a terminal, for tests
    std::deque<unsigned char> typed;
};

Keyboard kb;
std::string* sink = nullptr;

void restore_terminal() {
    if (kb.raw) tcsetattr(STDIN_FILENO, TCSANOW, &kb.saved);
    kb.raw = false;
}

void restore_and_reraise(int sig) {
    // Ordinary colours and a fresh line, so that the shell's prompt does not
    // land inside the program's screen.
    static const char tail[] = "\x1b[0m\r\n";
    if (kb.raw && isatty(STDOUT_FILENO)) {
        [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, tail, sizeof tail - 1);
    }
    restore_terminal();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Ctrl-Z: the terminal as the shell left it while the program is
// suspended, and unechoed character mode again once it resumes.
void suspend_and_resume(int sig) {
    const int saved_errno = errno;
    if (kb.raw) tcsetattr(STDIN_FILENO, TCSANOW, &kb.saved);
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);  // stops here until SIGCONT
    struct sigaction again {};
    again.sa_handler = suspend_and_resume;
    sigemptyset(&again.sa_mask);
    again.sa_flags = SA_RESTART;
    sigaction(sig, &again, nullptr);
    if (kb.raw) tcsetattr(STDIN_FILENO, TCSANOW, &kb.raw_modes);
    errno = saved_errno;
}

// Puts the terminal into unechoed character mode the first time keys are
// read, and back at exit (also when a signal ends the program), and
// around a suspend.
void enter_raw() {
    if (kb.tried_raw) return;
    kb.tried_raw = true;
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &kb.saved) != 0) return;
    termios t = kb.saved;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IXON);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) return;
    kb.raw_modes = t;
    kb.raw = true;
    std::atexit(restore_terminal);
    struct sigaction suspend {};
    suspend.sa_handler = suspend_and_resume;
    sigemptyset(&suspend.sa_mask);
    suspend.sa_flags = SA_RESTART;
    sigaction(SIGTSTP, &suspend, nullptr);
    // A program that ends its calls in order on a stop request restores
    // the terminal itself; the others are ended here, terminal restored.
    if (stop_signal_installed()) {
        signal(SIGQUIT, restore_and_reraise);
    } else {
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, restore_and_reraise);
    }
}

bool input_waiting(int timeout_ms) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

// One byte from standard input; nullopt at its end.
std::optional<unsigned char> read_byte() {
    if (kb.terminal_script) {
        if (kb.typed.empty()) return std::nullopt;
        const unsigned char t = kb.typed.front();
        kb.typed.pop_front();
        return t;
    }
    unsigned char c = 0;
    while (true) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1) return c;
        // A stop request ends the wait for a key as the end of input does.
        if (n < 0 && errno == EINTR && stop_signal_pending() == 0) continue;
        return std::nullopt;
    }
}

std::optional<unsigned char> read_byte_soon() {
    if (kb.terminal_script) return read_byte();
    if (!input_waiting(sequence_gap_ms)) return std::nullopt;
    return read_byte();
}

// Scan code of Alt with a letter, or 0.
int alt_scan(unsigned char c) {
    static const char rows[][11] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
    static const int first[] = {16, 30, 44};
    const char lower = static_cast<char>(c | 0x20);
    for (int r = 0; r < 3; ++r)
        if (const char* p = std::strchr(rows[r], lower); p != nullptr && lower != 0)
            return first[r] + static_cast<int>(p - rows[r]);
    return 0;
}

// Scan code for ESC [ <params> <final> or ESC O <final>, or 0 if unknown.
int sequence_scan(int number, unsigned char final) {
    switch (final) {
    case 'A': return 72;  // up
    case 'B': return 80;  // down
    case 'C': return 77;  // right
    case 'D': return 75;  // left
    case 'H': return 71;  // home
    case 'F': return 79;  // end
    case 'P': return 59;  // F1
    case 'Q': return 60;  // F2
    case 'R': return 61;  // F3
    case 'S': return 62;  // F4
    case '~':
        switch (number) {
        case 1:
        case 7: return 71;  // home
        case 2: return 82;  // insert
        case 3: return 83;  // delete
        case 4:
        case 8: return 79;  // end
        case 5: return 73;  // page up
        case 6: return 81;  // page down
        case 11: return 59;
        case 12: return 60;
        case 13: return 61;
        case 14: return 62;
        case 15: return 63;  // F5
        case 17: return 64;
        case 18: return 65;
        case 19: return 66;
        case 20: return 67;
        case 21: return 68;  // F10
        default: return 0;
        }
    default: return 0;
    }
}

// After an Escape from the terminal: a lone Escape, an Alt+letter, or a
// key's sequence. Returns the key (0 with the scan code queued), or -2 for
// a sequence without a meaning here (skipped).
int after_escape() {
    const auto next = read_byte_soon();
    if (!next) return escape;
    if (*next != '[' && *next != 'O') {
        const int scan = alt_scan(*next);
        if (scan == 0) return -2;
        kb.queue.push_back(scan);
        return 0;
    }
    int number = 0;
    while (true) {
        const auto b = read_byte_soon();
        if (!b) return -2;
        if (*b >= '0' && *b <= '9') {
            number = number * 10 + (*b - '0');
            if (number > 1000) number = 1000;
        } else if (*b == ';') {
            number = 0;  // modifiers are not told apart
        } else if (*b >= 0x40 && *b <= 0x7E) {
            const int scan = sequence_scan(number, *b);
            if (scan == 0) return -2;
            kb.queue.push_back(scan);
            return 0;
        } else {
            return -2;
        }
    }
}

void raw_write(std::string_view text) {
    if (sink != nullptr) {
        sink->append(text);
        return;
    }
    std::fflush(stdout);
    while (!text.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool cursor_control() { return sink != nullptr || isatty(STDOUT_FILENO); }

// ANSI colour numbers of the PC's eight colours (the PC counts blue, green,
// cyan, red ...; ANSI red, green, yellow, blue ...).
constexpr int ansi_colour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

std::string attribute_sequence(unsigned attr) {
    const unsigned fg = attr & 0x0F;
    const unsigned bg = (attr >> 4) & 0x07;
    std::string seq = "\x1b[0;";
    seq += std::to_string((fg & 8) != 0 ? 90 + ansi_colour[fg & 7] : 30 + ansi_colour[fg & 7]);
    // Black, the text screen's own background, is the terminal's background
    // here, so that a light terminal shows no black boxes.
    seq += ';';
    seq += bg == 0 ? std::string("49") : std::to_string(40 + ansi_colour[bg]);
    if ((attr & 0x80) != 0) seq += ";5";
    seq += 'm';
    return seq;
}

}  // namespace

bool console_key_ready() {
    if (!kb.queue.empty()) return true;
    if (kb.terminal_script) return !kb.typed.empty();
    if (kb.scripted || kb.ended) return false;
    enter_raw();
    return input_waiting(0);
}

bool console_keys_ended() {
    if (!kb.queue.empty()) return false;
    if (kb.terminal_script) return kb.typed.empty();
    return kb.scripted || kb.ended;
}

namespace {

// One key from what was typed, or -2 for a terminal sequence without a
// meaning here (skipped). Waits for a first byte only when none is there.
int next_key() {
    if (!kb.queue.empty()) {
        const int k = kb.queue.front();
        kb.queue.pop_front();
        return k;
    }
    if (kb.scripted || kb.ended) return key_end_of_input;
    if (!kb.terminal_script) enter_raw();
    const auto b = read_byte();
    if (!b) {
        kb.ended = true;
        return key_end_of_input;
    }
    if (!kb.raw && !kb.terminal_script) {
        // Not a terminal: plain bytes, except that the line feed which
        // ends a line of piped or redirected input is its Enter.
        return *b == '\n' ? '\r' : *b;
    }
    if (*b == 127) return 8;  // the terminal's Backspace
    if (*b != escape) return *b;
    return after_escape();
}

}  // namespace

int console_read_key() {
    while (true) {
        const int k = next_key();
        if (k != -2) return k;
    }
}

int console_poll_key() {
    while (console_key_ready()) {
        const int k = next_key();
        if (k != -2) return k;
    }
    return key_none;
}

void console_put_char(char c) { raw_write(std::string_view(&c, 1)); }

void console_write(std::string_view text) { raw_write(text); }

void console_save_cursor() {
    if (cursor_control())
        raw_write(
            "\x1b"
            "7");
}

void console_restore_cursor() {
    if (cursor_control())
        raw_write(
            "\x1b"
            "8");
}

bool console_screen_size(int& rows, int& cols) {
    if (sink != nullptr) {
        rows = 25;
        cols = 80;
        return true;
    }
    winsize ws{};
    if (!isatty(STDOUT_FILENO) || ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return false;
    rows = ws.ws_row;
    cols = ws.ws_col;
    return true;
}

void console_text_mode() {
    if (cursor_control()) raw_write("\x1b[0m\x1b[H\x1b[2J");
}

void console_clear_text_screen() {
    if (isatty(STDOUT_FILENO) == 0) return;
    std::fputs("\x1b[2J\x1b[H", stdout);
    std::fflush(stdout);
}

void console_set_cursor(int row, int col) {
    if (cursor_control()) raw_write("\x1b[" + std::to_string(row + 1) + ';' + std::to_string(col + 1) + 'H');
}

void console_write_glyphs(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) out += cp437_glyph(c);
    raw_write(out);
}

void console_write_attr(char c, unsigned attr) {
    if (!cursor_control()) return;
    std::string out =
        "\x1b"
        "7" +
        attribute_sequence(attr);
    out += cp437_glyph(static_cast<unsigned char>(c));
    out +=
        "\x1b[0m\x1b"
        "8";
    raw_write(out);
}

void console_keys_raw() {
    if (!kb.scripted && !kb.terminal_script) enter_raw();
}

void console_script_terminal(std::string_view bytes) {
    kb.scripted = false;
    kb.ended = false;
    kb.queue.clear();
    kb.terminal_script = true;
    kb.typed.assign(bytes.begin(), bytes.end());
}

void console_use_stdin() {
    restore_terminal();
    kb.scripted = false;
    kb.terminal_script = false;
    kb.ended = false;
    kb.tried_raw = false;
    kb.queue.clear();
    kb.typed.clear();
}

void console_script_keys(std::string_view keys) {
    kb.terminal_script = false;
    kb.scripted = true;
    kb.ended = false;
    kb.queue.clear();
    for (unsigned char c : keys) kb.queue.push_back(c);
}

void console_capture_output(std::string* out) { sink = out; }

}  // namespace kivo

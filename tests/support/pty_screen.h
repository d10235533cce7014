// A program run on a pseudo-terminal and read back as a terminal shows it:
// its output goes through a terminal emulator (libvterm), and the test
// reads rows, cells and colours, types keys, and waits for the screen to
// show a text. Real time; every wait has a limit.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

typedef struct VTerm VTerm;

namespace kivo::test {

class PtyScreen {
public:
    // Starts argv[0] with the given extra environment ("NAME=value") on a
    // terminal of rows x cols, in directory `dir`.
    PtyScreen(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir,
              int rows = 25, int cols = 80);
    ~PtyScreen();
    PtyScreen(const PtyScreen&) = delete;
    PtyScreen& operator=(const PtyScreen&) = delete;

    // Bytes as a terminal sends them for typed keys.
    void type(const std::string& keys);

    // Waits until `text` shows at (row, col); false after `limit_ms`.
    bool wait_for(int row, int col, const std::string& text, int limit_ms = 5000);
    // Takes output for `ms` milliseconds (lets the program settle).
    void settle(int ms = 150);

    // `n` cells from (row, col) as UTF-8 (an empty cell is a blank).
    std::string text(int row, int col, int n);
    std::string row(int r) { return text(r, 0, cols_); }
    // The whole screen, rows joined by '\n' (for failure messages).
    std::string dump();
    // The foreground colour of a cell: its index 0-15, or -1 for the default.
    int colour(int row, int col);

    // Waits for the program to end; its exit status, 128 + signal when a
    // signal ended it, -1 after `limit_ms`.
    int wait_exit(int limit_ms = 5000);
    void signal(int sig);
    // The terminal's current modes as the program left them.
    bool echo_and_canonical();

    pid_t pid() const { return pid_; }

private:
    void pump(int timeout_ms);

    int master_ = -1;
    pid_t pid_ = -1;
    int status_ = -1;
    int cols_;
    VTerm* vt_ = nullptr;
};

}  // namespace kivo::test

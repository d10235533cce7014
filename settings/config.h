// kivo.cfg: the settings shared by the three programs, the reader and the
// writer. Each program holds its own FaxConfig; only the file connects them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "settings/config_search.h"

namespace kivo {

// How one program reads kivo.cfg and what it assumes without it: the
// three programs share the file but not every rule.
struct ConfigDialect {
    const char* default_init;     // the init string without a file
    const char* default_phone;    // the station identifier without a file
    std::int16_t default_margin;  // left and top margin without a file
    bool init_keeps_cr;           // the init string is stored with its final CR
    int margin_factor;            // margins from the file (1/100 inch) times this
    bool reads_wait_time;         // kivorec passes WaitTime over
};

inline constexpr ConfigDialect send_config{"AT&F&C1&D2\r", "                    ", 0, true, 2, true};
inline constexpr ConfigDialect receive_config{"AT&F&C1&D2&K3\r", "                    ", 0, true, 2, false};
// kivocfg keeps margins in 1/100 inch as the editor shows them.
inline constexpr ConfigDialect setup_config{"AT&FE1&C1&D2&K3", "1-234-567-8900      ", 64, false, 1, true};

struct FaxConfig {
    std::int16_t comm_port = 2;          // serial port 1..8
    char init_string[48] = {};           // modem init command (send/receive: with CR)
    char phone_number[21] = {};          // station identifier, 20 chars blank-padded
    std::int16_t pulse_dial = 0;         // 1 pulse, 0 tone (kivocfg keeps this flag)
    std::int16_t dial_repeat_times = 3;  // redials after a failed call
    std::int16_t no_delay = 0;           // 1 start at once, 0 pause before the fax
    std::int16_t font_size = 16;         // 16 or 24 dots
    std::int16_t line_space = 12;        // extra dots between text lines
    std::int16_t ascii_space = 2;        // extra dots between characters
    std::int16_t doc_width = 748;        // 1/100 inch
    std::int16_t doc_height = 1002;      // 1/100 inch
    std::int16_t margin_left = 116;      // 1/200 inch (send/receive), 1/100 (setup)
    std::int16_t margin_top = 56;        // as margin_left
    std::int16_t top_line = 7;           // title line option bits
    std::int16_t wait_time = 55;         // seconds to wait for a connection
    std::int16_t line_control = 3;       // 8N1
    std::int16_t baud_rate = 19200;      // line speed
    std::int16_t baud_divisor = 6;       // 19200 bit/s from the UART clock
    // kivorec refuses a page received without error correction (answers
    // RTN, so that the caller sends it again) when more than this share of
    // its lines, in per cent, arrived damaged (BadLinesPercent, 0 to 100)...
    std::int16_t bad_lines_percent = 5;
    // ... or more than this many damaged lines in a row (RunOfBadLines).
    std::int16_t bad_lines_run = 10;
};

// Longest token the reader keeps for a keyword; longer ones are cut.
inline constexpr std::size_t config_keyword_max = 31;
// Characters of InitString taken from the file by kivosend and kivorec,
// which append a CR; kivocfg keeps up to sizeof(init_string) - 1.
inline constexpr std::size_t config_init_max_with_cr = 46;

// The directory of the running program's real executable, ending in '/'
// (empty when it cannot be told): kivo.cfg is looked for only there.
std::string program_directory(const char* argv0);

// The directory part of a path: everything up to and including its last
// '/', or empty when it has none.
std::string directory_of(std::string_view path);

// `dir` followed by "kivo.cfg".
std::string config_path(const std::string& dir);

// The values that hold before the file is read.
FaxConfig config_defaults(const ConfigDialect& dialect);

// Applies the text of a configuration file to `cfg` as `dialect` reads it:
// keys matched on their first letter, values of absent keys untouched.
// A word read as a keyword that is not a setting's whole name (of this
// reader, of the service or of mail), yet begins with a letter, adds a note
// to `notes` when given: "line 12: MaxTry is not a setting; read as Margin"
// (or "; ignored" for a letter no setting begins with). It is still read as
// before, so old files keep working.
void config_parse(FaxConfig& cfg, const ConfigDialect& dialect, std::string_view text,
                  std::vector<std::string>* notes = nullptr);

// Reads `path` into `cfg`; returns 0 after reading, 1 when the file cannot
// be opened (cfg unchanged). Its notes go to standard error, each line
// after the file's path, once for the process.
int config_read(FaxConfig& cfg, const ConfigDialect& dialect, const std::string& path);

// Reads the first kivo.cfg that config_candidates(program_dir, env) names:
// 0 after reading, 1 when none can be read (the values stay as they were;
// kivosend and kivorec then end with config_not_found_message(search) and
// status 255, kivocfg goes on with its defaults). `search`, when given,
// receives where the file was looked for and found.
int config_load(FaxConfig& cfg, const ConfigDialect& dialect, const std::string& program_dir, const ConfigEnv& env,
                ConfigSearch* search = nullptr);

// The text of kivo.cfg with the 13 settings of `cfg` (kivocfg's values:
// margins in 1/100 inch, init string without CR), one line each, made from
// the file's old text: a line that sets one of them is replaced in place by
// its new line (a second line for the same setting is dropped), every other
// line (comments, keys of other tools) is kept as it was, and settings the
// old text lacks are added at the end. An empty old text gives the 13 lines.
std::string config_text(const FaxConfig& cfg, std::string_view old_text);

// Writes config_text(cfg, the file's present text) to `path`; 1 on success,
// 0 with a message when the file cannot be created.
int config_save_to(const FaxConfig& cfg, const std::string& path);

}  // namespace kivo

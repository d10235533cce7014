// kivo.cfg: the settings shared by the three programs, the reader and the
// writer. Each program holds its own FaxConfig; only the file connects them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "settings/config_search.h"

namespace kivo {

// Which program is running: the reader, the defaults and a few drivers
// differ per program.
enum class Program : std::uint8_t { send, receive, setup };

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
};

// Longest token the reader keeps for a keyword; longer ones are cut.
inline constexpr std::size_t config_keyword_max = 31;
// Characters of InitString taken from the file by kivosend and kivorec,
// which append a CR; kivocfg keeps up to sizeof(init_string) - 1.
inline constexpr std::size_t config_init_max_with_cr = 46;

// The directory of the running program, ending in '/', or empty. Set once
// at start-up by program_dir_init; kivo.cfg is looked for there first.
extern std::string program_dir;

// Sets program_dir from the executable's real location.
void program_dir_init(const char* argv0);

// The directory part of a path: everything up to and including its last
// '/', or empty when it has none.
std::string directory_of(std::string_view path);

// program_dir followed by "kivo.cfg".
std::string config_path();

// The values that hold before the file is read, per program.
FaxConfig config_defaults(Program program);

// Applies the text of a configuration file to `cfg` as `program` reads it:
// keys matched on their first letter, values of absent keys untouched.
void config_parse(FaxConfig& cfg, Program program, std::string_view text);

// Reads `path` into `cfg`; returns 0 after reading, 1 when the file cannot
// be opened (cfg unchanged).
int config_read(FaxConfig& cfg, Program program, const std::string& path);

// Reads the first kivo.cfg that config_candidates(program_dir, the
// environment) names. kivosend and kivorec end the program with status 255
// and config_not_found_message when none can be read; kivocfg returns 1
// then (the defaults stay) and 0 after reading. `search`, when given,
// receives where the file was looked for and found.
int config_load(FaxConfig& cfg, Program program, ConfigSearch* search = nullptr);

// Writes the 13 lines of kivo.cfg (kivocfg's values: margins in 1/100 inch,
// init string without CR) to `path`; 1 on success, 0 with a message when
// the file cannot be created.
int config_save_to(const FaxConfig& cfg, const std::string& path);

// config_save_to(cfg, config_path()).
int config_save(const FaxConfig& cfg);

}  // namespace kivo

#include "setup/flow.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "settings/config.h"
#include "modem/modem.h"
#include "platform/console.h"
#include "platform/files.h"
#include "setup/editor.h"
#include "setup/modem_check.h"
#include "setup/screen.h"

namespace kivo::setup {

namespace {

constexpr int failure_first_row = 1;  // open failures of the detection, rows 1 and 2
constexpr int status_too_small = 255;

bool screen_fits() {
    int rows = 0, cols = 0;
    if (!console_screen_size(rows, cols)) {
        std::printf("kivocfg needs a terminal of at least %d x %d characters\n", screen_cols, screen_rows);
        return false;
    }
    // 0 x 0: a terminal that does not know its size (a serial console);
    // it is taken at its word as a screen of the usual size.
    if (rows == 0 && cols == 0) return true;
    if (rows < screen_rows || cols < screen_cols) {
        std::printf("kivocfg needs a terminal of at least %d x %d characters; this one has %d x %d\n", screen_cols,
                    screen_rows, cols, rows);
        return false;
    }
    return true;
}

// A line that fits the screen's width from `col`, so that it never wraps
// into the table.
std::string fitted(std::string text, int col) {
    if (text.size() > static_cast<std::size_t>(screen_cols - col))
        text.resize(static_cast<std::size_t>(screen_cols - col));
    return text;
}

void show_open_failures(const std::vector<std::string>& failures) {
    if (failures.empty()) return;
    write_at(failure_first_row, 0, fitted(failures[0], 0));
    if (failures.size() == 2) write_at(failure_first_row + 1, 0, fitted(failures[1], 0));
    if (failures.size() > 2) {
        const std::string more = "and " + std::to_string(failures.size() - 1) + " more ports could not be opened";
        write_at(failure_first_row + 1, 0, fitted(more, 0));
    }
}

void detect(ModemSession& m, FaxConfig& cfg) {
    write_at(detect_row, prompt_col, "Detecting Modem");
    const DetectedPort found = detect_modem_port(m);
    show_open_failures(found.open_failures);
    clear_columns(detect_row, prompt_col, screen_cols - prompt_col);
    if (found.port > 0) {
        cfg.comm_port = static_cast<std::int16_t>(found.port);
        char text[64];
        std::snprintf(text, sizeof text, "Modem detected: COM %d IRQ %d Base Address %4x", cfg.comm_port, found.irq,
                      found.base);
        console_write_glyphs(fitted(std::string(text) + " (" + found.device + ")", prompt_col));
    } else {
        cfg.comm_port = 2;
        console_write("Modem not detected. Check your modem.");
    }
    console_write("\n");
}

// The file read when it can be written, else the user's own file; with
// neither, the first place looked at, where saving then fails with its
// message.
SavePlace save_place(const ConfigSearch& search) {
    const std::string user = config_user_file(config_env());
    std::string target = config_save_target(search, user, path_writable);
    if (target.empty()) target = search.looked_at.front();
    const bool moved = !search.found.empty() && target != search.found;
    return SavePlace{target, moved ? search.found : std::string()};
}

}  // namespace

bool wants_detection(int argc, char** argv) {
    return argc == 2 && argv[1][0] == '-' && (argv[1][1] == 'd' || argv[1][1] == 'D');
}

bool wants_help(int argc, char** argv) {
    return argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
}

int setup_main(int argc, char** argv) {
    if (wants_help(argc, argv)) {
        std::fputs(setup_usage_text, stdout);
        return 0;
    }
    if (!screen_fits()) return status_too_small;
    console_keys_raw();
    console_text_mode();
    const std::string program_dir = program_directory(argc > 0 ? argv[0] : nullptr);
    console_write("\t   Talvicor FAX Pro Version 1.06 Configuration\n");
    FaxConfig cfg = config_defaults(setup_config);
    ConfigSearch search;
    config_load(cfg, setup_config, program_dir, config_env(), &search);  // no file: the defaults stay
    ModemSession modem(setup_modem_policy);
    if (wants_detection(argc, argv)) detect(modem, cfg);
    draw_table();
    show_all(cfg);
    Editor editor{cfg, save_place(search), modem};
    run_menu(editor);
    return 0;
}

}  // namespace kivo::setup

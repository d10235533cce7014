#include "receive/flow.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "modem/serial.h"
#include "platform/console.h"
#include "receive/call_report.h"
#include "platform/stop_signal.h"
#include "receive/command_line.h"
#include "receive/decoding.h"
#include "receive/page_names.h"
#include "receive/receive_blocks.h"
#include "receive/receive_mode.h"
#include "receive/unattended.h"
#include "settings/call_log.h"
#include "settings/config.h"

namespace kivo {

namespace {

// Receive mode: the call, the decoding of its pages, then its report (the
// call log, the per-fax command) whatever the outcome.
int receive_and_report(ReceiveRun& run, const FaxConfig& cfg, ReceiveBlocks& blocks, const std::string& log_path) {
    std::vector<std::string> written;
    int status = 255;
    if (receive_mode(run, cfg, blocks)) {
        run.page_no = 0;
        status = decode_pages(run, written);
    }
    const CallRecord call = received_call_record(run, status, serial_device_name(cfg.comm_port), written);
    report_received_call(run, call, log_path);
    return status;
}

}  // namespace

int receiver_main(int argc, const char* const* argv) {
    console_clear_text_screen();
    const std::string program_dir = program_directory(argc > 0 ? argv[0] : nullptr);
    std::printf("\t    Talvicor FAX Receive for DOS V1.06 HP\n\n");
    FaxConfig cfg = config_defaults(receive_config);
    ConfigSearch search;
    if (config_load(cfg, receive_config, program_dir, config_env(), &search) != 0) {
        std::fputs(config_not_found_message(search).c_str(), stdout);
        return 255;
    }

    ReceiveRun run;
    run.font_size = cfg.font_size;
    run.no_delay = cfg.no_delay;
    run.page_limits = PageLimits{cfg.bad_lines_percent, cfg.bad_lines_run};
    std::string bad_option;
    if (!read_command_line(run, argc, argv, bad_option)) {
        std::printf("%s", receive_usage(bad_option).c_str());
        return 255;
    }
    run.name_digits = 0;
    make_base_name(run);

    ReceiveBlocks blocks;
    if (!reserve_blocks(blocks, run.convert_only != 0)) return 255;

    if (run.convert_only != 0) {
        if (run.input_name.empty()) {
            std::printf("%s", receive_usage(std::string()).c_str());
            return 255;
        }
        convert_naming(run);
        return decode_pages(run);
    }
    if (run.comm_port != 0) cfg.comm_port = run.comm_port;
    // The call log goes beside the settings file that was read.
    const std::string log_path = call_log_path(std::getenv("KIVO_LOG"), directory_of(search.found));
    if (run.answer_rings > 0) return receive_unattended(run, cfg, blocks, log_path);
    // SIGINT, SIGTERM and SIGHUP end the call in order (hang-up, port and
    // lock released, terminal restored); the pages received whole are still
    // decoded, and the run ends with 128 + the signal.
    stop_signal_install();
    return stop_signal_status(receive_and_report(run, cfg, blocks, log_path));
}

}  // namespace kivo

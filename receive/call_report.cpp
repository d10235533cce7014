#include "receive/call_report.h"

#include <cstdio>

#include "modem/hdlc.h"
#include "modem/modem.h"
#include "platform/stop_signal.h"
#include "receive/fax_command.h"

namespace kivo {
namespace {

// A station identifier is padded with blanks to 20 characters.
std::string without_padding(const std::string& id) {
    const std::size_t first = id.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return id.substr(first, id.find_last_not_of(' ') - first + 1);
}

}  // namespace

std::string receive_status_meaning(int status, int pages) {
    if (status == 255) return "no fax received";
    if (pages > 0 && status == (pages & 0xFF)) return "fax received";
    return "a page could not be stored or read";
}

int data_code_bit_rate(int data_code) {
    for (const SpeedEntry& s : speed_table)
        if (s.data_code == data_code) return s.bit_rate;
    return 0;
}

CallRecord received_call_record(const ReceiveRun& run, int status, const std::string& port,
                                const std::vector<std::string>& files) {
    CallRecord c;
    c.direction = CallDirection::receive;
    c.start = run.call.start;
    c.port = port;
    c.peer = printable_remote_text(without_padding(run.call.remote_id));
    c.pages = run.last_page;
    c.seconds = run.call.end > run.call.start ? run.call.end - run.call.start : 0;
    c.bit_rate = data_code_bit_rate(run.call.data_code);
    // font_size holds the resolution the DCS chose: 16 standard, else fine.
    if (run.call.answered && run.last_page > 0)
        c.resolution = run.font_size == 16 ? CallResolution::standard : CallResolution::fine;
    c.status = status;
    c.meaning = receive_status_meaning(status, run.last_page);
    // A page cut short by a stop request was lost with the call, not for
    // want of storage: said as what it was.
    if (stop_signal_pending() != 0 && run.unwritten_page > 0 && status != 255 && status != (run.last_page & 0xFF))
        c.meaning = std::string("stopped by ") + stop_signal_name(stop_signal_pending()) + " during page " +
                    std::to_string(run.unwritten_page);
    c.refused_pages = run.call.refused_pages;
    if (c.refused_pages > 0)
        c.meaning += ", " + std::to_string(c.refused_pages) + (c.refused_pages == 1 ? " page" : " pages") + " refused";
    c.files = files;
    return c;
}

void report_received_call(const ReceiveRun& run, const CallRecord& call, const std::string& log_path) {
    std::string error;
    if (!call_log_append(call, log_path, error)) std::printf("Can not write %s: %s\n", log_path.c_str(), error.c_str());
    if (run.fax_command.empty() || !run.call.answered) return;
    std::string folder = run.dir_part;
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    run_fax_command(run.fax_command, folder.empty() ? "." : folder, call);
}

}  // namespace kivo

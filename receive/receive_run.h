// The run-wide settings and counters of one kivorec run: what the command
// line and kivo.cfg chose, the names of the page files, and the page range.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "receive/page_coding.h"
#include "receive/page_quality.h"

namespace kivo {

// Values of `output_format`.
inline constexpr int output_pcx = 1;  // PCX image files, extension "pcx"
inline constexpr int output_mh = 3;   // MH page files, extension "fax"

// What receive mode learnt of its call, for the call log and the per-fax
// command.
struct CallFacts {
    std::int64_t start = 0;  // seconds since the epoch: the answer, or the start of receive mode
    std::int64_t end = 0;    // the release of the modem
    int refused_pages = 0;   // pages answered with RTN (each sent again or lost)
    bool answered = false;   // the modem connected to a caller
    std::string remote_id;   // from the TSI, raw: print through printable_remote_text
    int data_code = 0;       // modulation of the page data ("AT+FRM=" code), 0 when none
};

struct ReceiveRun {
    int convert_only = 0;  // -c: decode files from disk, no modem
    int output_format = output_pcx;
    int reverse_bits = 0;     // -r: raw bytes are bit-reversed before decoding
    int font_size = 16;       // 16 normal resolution, anything else fine
    int no_delay = 0;         // -n or kivo.cfg: answer without waiting for a key
    std::string input_name;   // first word that is not an option, empty when none
    std::string dir_part;     // directory part of input_name ("faxes/"), kept in front of every name
    std::string base_name;    // base of all page file names, without dir_part
    std::string raw_ext;      // extension of the raw page files
    int name_digits = 0;      // convert mode: page-number digits at the end of the given name
    int page_no = 0;          // page being received or decoded
    int last_page = 0;        // last page received, or upper bound of the series
    int unwritten_page = 0;   // receive mode: first page whose raw page file could not be written
    bool tiff = false;        // -t: each decoded page also as a TIFF file
    bool pdf = false;         // -P: every decoded page also in one PDF file (base.pdf)
    std::string fax_command;  // -e PROGRAM: run after each received call
    CallFacts call;           // receive mode: the call
    // -m: the DIS offers one-dimensional coding only, and converted files are
    // taken as MH; -k: converted files are taken as MR. Otherwise detected.
    int coding = coding_detect;
    std::vector<int> page_coding;  // receive mode: by page number, what the DCS chose for it
    bool no_ecm = false;           // -E: the DIS offers no error correction
    int answer_rings = 0;          // -w[N]: call after call, answered after N rings; 0: one call
    int comm_port = 0;             // -lN: port N instead of kivo.cfg's CommPort; 0: kivo.cfg's
    PageLimits page_limits;        // receive mode: when a page is refused (kivo.cfg)
};

}  // namespace kivo

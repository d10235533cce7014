// The run-wide settings and counters of one kivorec run: what the command
// line and kivo.cfg chose, the names of the page files, and the page range.
#pragma once

#include <string>

namespace kivo {

// Values of `output_format`.
inline constexpr int output_pcx = 1;  // PCX image files, extension "pcx"
inline constexpr int output_mh = 3;   // MH page files, extension "fax"

struct ReceiveRun {
    int convert_only = 0;         // -c: decode files from disk, no modem
    int output_format = output_pcx;
    int reverse_bits = 0;         // -r: raw bytes are bit-reversed before decoding
    int font_size = 16;           // 16 normal resolution, anything else fine
    int no_delay = 0;             // -n or kivo.cfg: answer without waiting for a key
    std::string input_name;       // first word that is not an option, empty when none
    std::string dir_part;         // directory part of input_name ("faxes/"), kept in front of every name
    std::string base_name;        // base of all page file names, without dir_part
    std::string raw_ext;          // extension of the raw page files
    int name_digits = 0;          // convert mode: page-number digits at the end of the given name
    int page_no = 0;              // page being received or decoded
    int last_page = 0;            // last page received, or upper bound of the series
    int unwritten_page = 0;       // receive mode: first page whose raw page file could not be written
    bool tiff = false;            // -t: each decoded page also as a TIFF file
    int answer_rings = 0;         // -w[N]: call after call, answered after N rings; 0: one call
    int comm_port = 0;            // -lN: port N instead of kivo.cfg's CommPort; 0: kivo.cfg's
};

}  // namespace kivo

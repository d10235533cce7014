// What a print job to the Fax printer asks of kivo, read from the job's
// options (as CUPS hands them to the backend): the number or address-book
// name, the cover page's fields and the time to send. The words become a
// `kivoq send` command line, so a value never starts an option of its own
// and never holds a control character.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kivo {

struct PrintOptions {
    std::string number;   // a dial string or an address-book name
    std::string send_at;  // kivoq send -a's TIME, empty for now
    // Cover fields in kivoq send's spelling ("--to", "--company", ...),
    // in the order the table below gives them.
    std::vector<std::pair<std::string, std::string>> cover;
};

// Reads the job's options (name, value), as cupsParseOptions gives them.
// Each is known by its lp spelling (fax-number) and by the printer
// description's (FaxNumber, whose text from a print dialog comes as
// "Custom.TEXT"); any other option (media, copies, ...) is left to CUPS.
// False with a one-line `error` when a value is unfit or the number
// is missing.
bool read_print_options(const std::vector<std::pair<std::string, std::string>>& options, PrintOptions& out,
                        std::string& error);

// kivoq send's words for `options` and the document `file` (after the
// command's name): the options, then "--", the file and the number.
std::vector<std::string> kivoq_send_words(const PrintOptions& options, const std::string& file);

// `text` with every control character and every byte beyond ASCII shown
// as '?', at most `limit` bytes: a line for CUPS's
// job state taken from kivoq's messages.
std::string printable_line(const std::string& text, std::size_t limit);

}  // namespace kivo

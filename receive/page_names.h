// Names of the raw page files and output files of kivorec, and how they are
// derived from the name given on the command line. A directory part of the
// given name is kept in front of every name; the naming rules apply to the
// file's own name.
#pragma once

#include <string>

#include "receive/receive_run.h"

namespace kivo {

// Receive mode: `base_name` from the given name, or "temp" without one: the
// name up to its first "." that is not its first character, at most 8
// characters. Sets `raw_ext` to "fxr".
void make_base_name(ReceiveRun& run);

// Convert mode: splits the given name into `base_name`, up to three
// page-number digits in front of the extension (`name_digits`) and the
// extension (`raw_ext`), and sets the page range: a numbered name starts a
// series (`page_no` one before it, `last_page` 10, 100 or 1000), any other
// name is the single page 1.
void convert_naming(ReceiveRun& run);

// The file name of page n without its extension.
std::string page_name_part(const ReceiveRun& run, int n);
// The raw page file of page n, and the PCX or MH output file of page n.
std::string raw_page_name(const ReceiveRun& run, int n);
std::string output_page_name(const ReceiveRun& run, int n);
// The PDF of the whole fax: the base name with ".pdf" (temp.pdf beside
// temp001.fxr ...).
std::string pdf_name(const ReceiveRun& run);

}  // namespace kivo

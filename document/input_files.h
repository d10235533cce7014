// Input files and page files: finding the file(s) the user chose, naming
// and writing the page files of a text, and loading one page at a time into
// the page store while the call runs.
#pragma once

#include "document/document.h"
#include "document/page_file_name.h"

#include <string>

namespace kivo {

// The next search starts from the first match again.
void reset_input_search(InputSearch& in);
// The next input file matching input_spec: sets found_name, page_base and
// page_ext. The first search after a reset prints "No such sub-directory"
// or "not found" when it fails; a later one just ends the list.
bool find_next_input(InputSearch& in);
// The first match of input_spec (with the messages of a failed search).
bool find_first_input(InputSearch& in);
// The names given, for the screen: input_spec, or every one of several
// separated by blanks.
std::string input_names(const InputSearch& in);

// Prepares every page before the call: renders each matching text into
// page files (or notes the size of a prepared page file), grows the page
// store to the largest page and loads page 1. False after printing the
// failure (the run then ends with status 255), or, with nothing printed,
// when the documents pass doc.max_pages (past_max_pages is set; the caller
// says so in its own words). Nothing is written then.
bool prepare_pages(Document& doc);

// The pages the whole fax will have, counted as prepare_pages counts them
// and with nothing written: -1 after printing why a document cannot be
// faxed, or when they pass doc.max_pages (past_max_pages is set then).
int count_fax_pages_only(Document& doc);

// Loads the next page to send into the page store. On failure it prints a
// message, leaves the store as it was and returns false.
bool load_next_page(Document& doc);

}  // namespace kivo

// A submission's pages made in a child of kivod, from the documents kivod
// stored in the job's folder under its own names (d01, d02, ...): the same
// preparation as kivosend's, so that a document kivosend refuses is refused
// here with the same line. Its messages go to the report pipe; the pages
// end up as p001.fax, p002.fax, ... in the folder, with their resolution.
// The child confines itself first (least_rights.h): it and the programs
// it runs write nothing but that folder.
#pragma once

#include <string>
#include <vector>

#include "service/page_resolution.h"
#include "service/prepare_cover.h"
#include "settings/config.h"

namespace kivo {

struct PrepareJob {
    std::string folder;
    int files = 0;  // d01 .. dNN
    // Fine pages are made with the 24-dot font, standard ones with the
    // 16-dot font (kivosend's -2 and -1); the choice made is written to the
    // folder (page_resolution.h).
    Resolution resolution = Resolution::automatic;
    bool fax_file = false;  // -f: each file is a prepared page file
    bool dither = false;    // -g
    int max_pages = 0;      // MaxPages (0: the default); see prepare_limits.h
    FaxConfig config;
    CoverRequest cover;  // page 1 when wanted (prepare_cover.h)
};

// The folder in the job's folder that the child's converters keep their
// temporary files in while it runs (their TMPDIR).
inline constexpr const char* prepare_scratch_name = "tmp";

// The name kivod stores document n (1-based) under: "d01".
std::string stored_document_name(int n);

// The child's body: 0 when the pages were made. It runs within the bounds
// of prepare_limits(max_pages): past them it ends with one line saying so.
int run_prepare_child(const PrepareJob& job, int report_fd);

// The pages found in a prepared folder (p001.fax, ... without a gap).
int count_prepared_pages(const std::string& folder);

}  // namespace kivo

// The resolution of a fax's pages: as its submitter asked (standard, fine,
// or automatic), decided by the preparation from what the documents are,
// and kept in the job's folder beside the pages for kivod to record.
#pragma once

#include <string>
#include <vector>

#include "document/import.h"

namespace kivo {

enum class Resolution {
    automatic,  // fine for documents that are not plain text, else standard
    standard,   // 204 x 98 dots per inch (kivosend -1)
    fine,       // 204 x 196 dots per inch (kivosend -2)
};

// The names the messages use: "auto", "standard", "fine".
const char* resolution_name(Resolution resolution);
bool resolution_from_name(const std::string& name, Resolution& resolution);

// Whether pages made from documents of `kinds` are fine. An automatic
// choice is fine as soon as one document is not plain text (a PDF,
// PostScript or an image loses its small print at standard resolution);
// text alone keeps the standard pages it always had.
bool fine_pages(Resolution asked, const std::vector<DocumentKind>& kinds);

// The preparation's decision, kept in the folder of the pages it made.
// False when it could not be written.
bool write_page_resolution(const std::string& folder, bool fine);
// Read back by kivod (and the web page for a preview's pages); a folder
// without a readable decision holds standard pages.
bool read_page_resolution_fine(const std::string& folder);

}  // namespace kivo

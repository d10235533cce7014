// Imported pages (PDF, TIFF, PNG, JPEG, PNM) written as page files, one
// page at a time: drawn at the fax page's size below the title band,
// turned black and white, coded, and released before the next page.
#pragma once

#include "document/document.h"
#include "document/prepare_ahead.h"
#include "document/import.h"

namespace kivo {

// Where page `index` of `source` goes on a fax page of this run: within
// the A4 height left below the title head (when the title line asks for
// one). The page ends right after it: an A4 page takes the whole height.
bool fit_imported_page(const Document& doc, PageSource& source, int index, PageFit& fit, std::string& error);

// Writes every page of `source` into page files numbered from page_no,
// advancing page_no. False after printing why (a page that cannot be drawn,
// a page file that cannot be written). With more than one worker and
// `open_more`, pages are prepared ahead in parallel (see PrepareAhead); the
// page files, their order and the messages are those of one worker.
bool write_imported_pages(Document& doc, PageSource& source, const SourceOpener& open_more = nullptr, int workers = 1);

}  // namespace kivo

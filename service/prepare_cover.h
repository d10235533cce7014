// The cover page of a job, made in its preparation child as page 1: the
// template filled with the sender's fields, the number, the date and the
// page count of the whole fax, written into the job's folder as the text
// document c00 and laid out with the fax's own text layout.
#pragma once

#include <string>

#include "document/cover_page.h"
#include "document/document.h"

namespace kivo {

// What a submission asks for its cover page.
struct CoverRequest {
    bool wanted = false;
    CoverFields fields;
    CoverFacts facts;           // fax and date; the pages are counted here
    std::string template_text;  // the settings folder's, or the default
};

// The cover's text document in the job's folder.
inline constexpr const char* cover_document_name = "c00";

// The submission's date as a cover page shows it, in local time.
std::string cover_date(long long seconds);

// The filled template cut to one page of `layout`.
std::string cover_page_text(const CoverRequest& cover, const PageLayout& layout, int pages);

// Runs in the preparation child, in the job's folder, before the pages
// are made: counts the documents' pages, writes c00 and makes it the
// first input of `doc` (for prepared page files, whose fax is not text,
// c00's page is made at once on its own). False after printing why.
bool add_cover_page(const CoverRequest& cover, Document& doc);

}  // namespace kivo

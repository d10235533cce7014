// Fax pages as pictures for people: a page's pels (from a prepared page
// file or from a received fax's PDF) drawn as a grey PNG of a chosen width,
// for the web page's thumbnails and full pages and for mail.
#pragma once

#include <string>

#include "document/raster.h"

namespace kivo {

// A fax page (BitImage, 1 = black) as an 8-bit grey PNG `width` pixels wide,
// area-averaged, its height keeping the page's proportions at
// `lines_per_inch` (98 or 196 lines per inch, 204 dots per inch across).
// Empty when the page is empty or the width is not positive.
std::string page_png(const BitImage& page, double lines_per_inch, int width);

// The pels of a kivo page file (jobs/N/pNNN.fax, kivosend -c output: MH
// lines between EOLs). The file does not say its resolution: a page of more
// than 1600 lines is taken as fine (196 lines per inch), else standard (98);
// a caller that knows better (the job's own setting) uses that instead.
bool read_page_file_bits(const std::string& path, BitImage& page, double& lines_per_inch, std::string& error);

// Page n (from 1) of a PDF at fax resolution, and the PDF's page count. A
// page that is one fax image (a received fax's PDF: a 1728-dot CCITT image
// filling the page) is drawn at its own resolution, pel for pel; any other
// page is drawn 1728 dots across at 196 lines per inch. Safe to call from
// several threads (the PDF library is used by one at a time).
bool read_pdf_page_bits(const std::string& path, int n, BitImage& page, double& lines_per_inch, std::string& error);
// -1 with the reason in `error` when it cannot be read.
int pdf_page_count(const std::string& path, std::string& error);

}  // namespace kivo

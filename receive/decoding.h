// kivorec's decoding of the raw page files of a call or of a series on
// disk into PCX images or MH page files, TIFF pages and the fax's PDF.
#pragma once

#include <string>
#include <vector>

#include "receive/receive_run.h"

namespace kivo {

// Decodes pages `page_no` + 1 .. `last_page` and returns the exit status:
// 0 when a raw page file of the series is missing or a page's output could
// not be written, otherwise `last_page` (255 for a failed conversion).
int decode_pages(ReceiveRun& run);
// The same, adding the name of every file written (page images, PDF) to
// `written`.
int decode_pages(ReceiveRun& run, std::vector<std::string>& written);

}  // namespace kivo

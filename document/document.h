// The state of document preparation for one kivosend run: the layout, the
// page store, the input search and page files, and the renderer's state.
// The flow holds one Document and hands it to the preparation and, later,
// to the transmit procedures (which read the store and load further pages).
#pragma once

#include "settings/config.h"
#include "coding/mh.h"
#include "platform/find.h"
#include "platform/output_file.h"
#include "document/layout.h"
#include "document/page_store.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kivo {

// What the chosen file holds: text to render, or a page file made earlier
// that is sent unchanged as the fax's only page.
enum class FileType { text, fax };

struct InputSearch {
    std::string input_spec;  // the name chosen (directory part and wildcards allowed)
    // Several names given for one fax, searched in turn (input_spec is then
    // the one being searched); empty: input_spec alone.
    std::vector<std::string> input_specs;
    std::size_t spec_index = 0;
    bool search_failed = false;  // a name given found no file (the message is printed)
    FileType file_type = FileType::text;
    std::string search_base;  // where every search starts; set at the first search
    bool started = false;
    FindState find;
    std::string directory;   // directory of the matches, "" or ending in '/'
    std::string found_name;  // the last match
    std::string page_base;   // found_name before its first '.', at most 8 characters
    std::string page_ext = "fax";
    int page_file_index = 1;              // next page file to load while sending a text fax
    std::map<std::string, int> pages_of;  // pages written this run, per input text
    // Inputs laid out as text whatever their first bytes look like (a
    // cover page filled with a sender's values is never sniffed as a
    // document: a value beginning with "%!PS" stays text).
    std::set<std::string> text_only;
};

struct RenderState {
    int page_no = 0;  // 0 while counting; then the page being made
    int page_total = 0;
    // A fax of several files: pages of the files before this one, and the
    // pages of the whole fax (0: the fax is this file alone).
    int page_offset = 0;
    int fax_total = 0;
    // Imported images and pages turned black and white by error diffusion
    // (photographs) instead of a threshold (text and line art).
    bool dither = false;
    std::int16_t pen_x = 0;  // layout pixel of the next character
    int line_in_page = 0;    // text lines already on the page
    bool page_started = false;
    int title_row = 0;                      // first band row of title text
    char date_text[21] = {};                // "Dec 12 16:20:00 2026"
    std::vector<std::uint8_t> line_buffer;  // font rows of 256 bytes
    std::vector<std::uint8_t> title_band;   // 32 rows of 256 bytes
    BitWriter writer;
    // The page file being written: renamed into place only when the page
    // is complete, so a failed page leaves no partial file to be sent.
    std::unique_ptr<OutputFile> page_out;
    std::FILE* page_file = nullptr;  // page_out's stream
    std::string page_name;
    // The text is UTF-8 (valid, with multi-byte characters) and is drawn
    // as code page 437 characters converted from it; otherwise its bytes
    // are the characters.
    bool text_is_utf8 = false;
    // A page file could not be written, or counting passed the fax's
    // limit; the run ends.
    bool failed = false;
};

// Sees each page's scan lines as they go into its page file, as dots
// (scan_line_dots bytes a line, 1 = black): what a check of the page coder
// compares the decoded page file with.
class DrawnPageWatch {
public:
    virtual void page_begun() = 0;
    virtual void scan_line(const std::uint8_t* dots) = 0;

protected:
    ~DrawnPageWatch() = default;
};

struct Document {
    FaxConfig config;  // the run's settings (font possibly changed on the screen)
    PageLayout layout;
    PageStore store;
    InputSearch input;
    RenderState render;
    std::shared_ptr<DrawnPageWatch> drawn_watch;               // none: nobody looks
    std::time_t (*now)() = [] { return std::time(nullptr); };  // the clock of the title's date
    // The most pages the fax may have (0: no limit). Counting stops as soon
    // as the documents pass it, before any page file is written, and
    // past_max_pages is then set.
    int max_pages = 0;
    bool past_max_pages = false;
};

}  // namespace kivo

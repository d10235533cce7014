#include "service/prepare_cover.h"

#include <cstdio>
#include <ctime>
#include <memory>

#include "document/input_files.h"

namespace kivo {

std::string cover_date(long long seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return "";
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return std::string(text, n);
}

std::string cover_page_text(const CoverRequest& cover, const PageLayout& layout, int pages) {
    // The renderer starts a new line once the pen passes width - 12; the
    // last line is left free so that the text ends on its one page.
    const int columns = layout.char_pitch > 0 ? (layout.width - 12) / layout.char_pitch + 1 : 40;
    const int lines = layout.lines_per_page > 1 ? layout.lines_per_page - 1 : 1;
    CoverFacts facts = cover.facts;
    facts.pages = pages;
    return fit_cover_page(fill_cover_template(cover.template_text, cover.fields, facts), columns, lines);
}

namespace {

bool write_cover_document(const std::string& text) {
    std::FILE* f = std::fopen(cover_document_name, "wb");
    if (f == nullptr) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && written;
}

// A fax of prepared page files: the cover's text page is made by a text
// preparation of its own.
bool prepare_cover_alone(const Document& fax) {
    auto doc = std::make_unique<Document>();
    doc->config = fax.config;
    doc->render.dither = fax.render.dither;
    doc->input.file_type = FileType::text;
    doc->input.input_specs.push_back(cover_document_name);
    doc->input.input_spec = cover_document_name;
    doc->input.text_only.insert(cover_document_name);
    doc->layout = fax.layout;
    if (!page_store_init(doc->store)) {
        std::printf("Not enough memory!\n");
        return false;
    }
    return prepare_pages(*doc);
}

}  // namespace

bool add_cover_page(const CoverRequest& cover, Document& doc) {
    int pages = 0;
    if (doc.input.file_type == FileType::fax) {
        pages = static_cast<int>(doc.input.input_specs.size());
    } else {
        pages = count_fax_pages_only(doc);
        if (pages < 0) return false;
    }
    std::string text = cover_page_text(cover, doc.layout, pages + 1);
    if (text.empty()) text = "\n";  // a template of nothing still makes its page
    if (!write_cover_document(text)) {
        std::printf("The cover page could not be written\n");
        return false;
    }
    if (doc.input.file_type == FileType::fax) return prepare_cover_alone(doc);
    doc.input.input_specs.insert(doc.input.input_specs.begin(), cover_document_name);
    doc.input.text_only.insert(cover_document_name);
    doc.input.input_spec = doc.input.input_specs.front();
    return true;
}

}  // namespace kivo

/*
 * Reads the cover page choices from a submitted form. Only the cover box is read unless it is set.
 * Otherwise each of the four fields is checked against its byte limit and stored, through
 * cover_value, into CoverFields by member pointer.
 */
#include "web/cover_form.h"

namespace kivo {

namespace {

struct CoverFormField {
    const char* name;
    const char* shown;  // in the message about it
    std::string CoverFields::*field;
    std::size_t max;
};

constexpr CoverFormField cover_form_fields[] = {
    {"cover_to", "To", &CoverFields::to, cover_field_max},
    {"cover_company", "Company", &CoverFields::company, cover_field_max},
    {"cover_regarding", "Regarding", &CoverFields::regarding, cover_field_max},
    {"cover_comments", "Comments", &CoverFields::comments, cover_comments_max},
};

}  // namespace

bool read_cover_form(const std::function<std::string(const char* name)>& field, CoverOptions& cover,
                     std::string& error) {
    cover = CoverOptions{};
    const std::string box = field("cover");
    // An absent box, "0" or "false" means no cover; any other value, even "off", asks for one.
    if (box.empty() || box == "0" || box == "false") return true;
    cover.wanted = true;
    for (const CoverFormField& f : cover_form_fields) {
        const std::string value = field(f.name);
        // An over-long field stops the whole form with a message naming that field and its limit
        // in bytes.
        if (value.size() > f.max) {
            error = std::string("The cover page's ") + f.shown + " takes at most " + std::to_string(f.max) + " bytes.";
            return false;
        }
        // The last argument is true only for the Comments field.
        cover.fields.*f.field = cover_value(value, f.max, f.field == &CoverFields::comments);
    }
    return true;
}

}  // namespace kivo

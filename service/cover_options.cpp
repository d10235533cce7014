/*
 * Parses one command-line word of kivoq send's cover page options: the table pairs each option
 * name with a CoverFields member and its byte limit. A match reads its value from the same word
 * after "=" or from the next word, adds it to the field, checks the limit and reports how many
 * words it took.
 */
#include "service/cover_options.h"

#include <cstring>

namespace kivo {

namespace {

struct CoverOption {
    const char* name;
    std::string CoverFields::*field;
    std::size_t max;
};

constexpr CoverOption cover_options[] = {
    {"--to", &CoverFields::to, cover_field_max},
    {"--company", &CoverFields::company, cover_field_max},
    {"--from", &CoverFields::from, cover_field_max},
    {"--regarding", &CoverFields::regarding, cover_field_max},
    {"--comment", &CoverFields::comments, cover_comments_max},
};

}  // namespace

int take_cover_option(int argc, char** argv, int i, CoverOptions& cover, std::string& error) {
    const std::string word = argv[i];
    if (word == "--cover") {
        cover.wanted = true;
        return 1;
    }
    for (const CoverOption& o : cover_options) {
        const std::size_t n = std::strlen(o.name);
        // For "--to=Ann", n is 4 and the first 5 bytes equal "--to=". A bare "--to" is shorter
        // than 5 bytes, so it does not count as joined.
        const bool joined = word.compare(0, n + 1, std::string(o.name) + "=") == 0;
        if (word != o.name && !joined) continue;
        if (!joined && i + 1 >= argc) {
            error = std::string(o.name) + " needs a value";
            return -1;
        }
        const std::string value = joined ? word.substr(n + 1) : argv[i + 1];
        std::string& field = cover.fields.*o.field;
        // Comments given more than once are lines of their own.
        const std::string whole = field.empty() ? value : field + "\n" + value;
        // The limit is checked against the combined text, so repeated --comment values count
        // together toward cover_comments_max.
        if (whole.size() > o.max) {
            error = std::string(o.name) + " takes at most " + std::to_string(o.max) + " bytes";
            return -1;
        }
        field = cover_value(whole, o.max, o.field == &CoverFields::comments);
        cover.wanted = true;
        // The caller moves past this many words: 1 for "--to=Ann", 2 for "--to Ann".
        return joined ? 1 : 2;
    }
    return 0;
}

}  // namespace kivo

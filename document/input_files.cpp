#include "document/input_files.h"

#include "platform/utf8.h"
#include "platform/files.h"
#include "platform/output_file.h"
#include "document/image_pages.h"
#include "document/import.h"
#include "document/page_file_name.h"
#include "document/render.h"
#include "document/text_check.h"

#include <algorithm>
#include <cstdio>

namespace kivo {
namespace {

// Splits input_spec into the directory to search and the name pattern. A
// directory part is the text before the last '/' (kept as given; relative
// to search_base).
void split_spec(const InputSearch& in, std::string& dir, std::string& pattern) {
    const std::string& given = in.input_spec;
    const std::size_t slash = given.rfind('/');
    if (slash == std::string::npos) {
        dir.clear();
        pattern = given;
        return;
    }
    dir = slash == 0 ? std::string("/") : given.substr(0, slash);
    pattern = given.substr(slash + 1);
}

std::string join(const std::string& base, const std::string& dir) {
    if (dir.empty()) return base;
    if (dir[0] == '/' || base.empty()) return dir.back() == '/' ? dir : dir + "/";
    std::string joined = base + dir;
    return joined.back() == '/' ? joined : joined + "/";
}

// A pattern that matches `name` only, wildcard characters included.
std::string literal_pattern(const std::string& name) {
    std::string escaped;
    for (char c : name) {
        if (c == '*' || c == '?' || c == '[' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// A name cut before its first '.' and to 8 characters (of UTF-8 in a UTF-8
// name: never inside a character).
std::string page_base_of(const std::string& name) { return cut_characters(name.substr(0, name.find('.')), 8); }

void set_names(InputSearch& in, const std::string& name) {
    in.found_name = name;
    in.page_base = page_base_of(name);
    in.page_ext = "fax";
}

std::FILE* open_in(const InputSearch& in, const std::string& name) {
    return std::fopen((in.directory + name).c_str(), "rb");
}

// A page file never replaces an input file of the run. A page file picked
// as a text (offic001.fax gives offic001.fax) would be read while it is
// rewritten, and a later input of a wildcard run would be gone before it
// is read. Files are compared by identity, so that a link or a second name
// of an input counts as that input.
bool overwrites_an_input(const InputSearch& in, int pages) {
    const std::vector<std::string>& inputs = in.find.names;
    for (int n = 1; n <= pages; ++n) {
        const std::string name = page_file_name(in, n);
        const std::string path = in.directory + name;
        const bool by_name = std::binary_search(inputs.begin(), inputs.end(), name);
        const bool by_identity = file_kind(path) != FileKind::missing &&
                                 std::any_of(inputs.begin(), inputs.end(), [&](const std::string& input) {
                                     return same_file(path, in.directory + input);
                                 });
        if (!by_name && !by_identity) continue;
        std::printf("\aThe page files of %s would overwrite %s\n", in.found_name.c_str(), name.c_str());
        std::fflush(stdout);
        return true;
    }
    return false;
}

// Whether a text is drawn from UTF-8: only a file that is valid UTF-8 and
// holds a multi-byte character. Any other file (plain ASCII, code page 437,
// Latin-1, binary) is drawn byte by byte as code page 437, as always.
bool text_is_utf8(std::FILE* file) {
    Utf8Check check;
    std::vector<std::uint8_t> chunk(1 << 16);
    std::size_t got = 0;
    std::rewind(file);
    while (!check.broken() && (got = std::fread(chunk.data(), 1, chunk.size(), file)) > 0)
        check.feed(chunk.data(), got);
    std::rewind(file);
    return check.valid() && check.multibyte();
}

std::string too_large_message(const std::string& name) {
    return "\a" + name + " is larger than " + std::to_string(page_file_max / (1024 * 1024)) +
           " MB: too large for a fax page file";
}

// Counts the pages of the open text in page_total (nothing is written).
void count_text_pages(Document& doc, std::FILE* file) {
    RenderState& r = doc.render;
    r.text_is_utf8 = text_is_utf8(file);
    r.page_total = 0;
    r.page_no = 0;
    render_text_file(doc, file);
}

std::unique_ptr<PageSource> open_imported(const Document& doc, DocumentKind kind) {
    const InputSearch& in = doc.input;
    std::string error;
    std::unique_ptr<PageSource> source = open_document(kind, in.directory + in.found_name, error, doc.max_pages);
    if (!source) {
        std::printf("\a%s can not be faxed: %s\n", in.found_name.c_str(), error.c_str());
        std::fflush(stdout);
    }
    return source;
}

// What the open input is: told by its first bytes, unless it is text by
// its name.
DocumentKind kind_of(const InputSearch& in, std::FILE* file) {
    return in.text_only.count(in.found_name) != 0 ? DocumentKind::text : detect_kind(file);
}

// Pages the open input gives the fax; -1 after printing why it cannot be
// faxed (a damaged, encrypted or empty document).
int count_pages(Document& doc, std::FILE* file) {
    if (doc.input.file_type == FileType::fax) return 1;
    const DocumentKind kind = kind_of(doc.input, file);
    if (kind == DocumentKind::text) {
        if (!file_is_text(file)) {
            std::printf("\a%s is neither text nor a document kivo can fax\n", doc.input.found_name.c_str());
            std::fflush(stdout);
            return -1;
        }
        count_text_pages(doc, file);
        return doc.past_max_pages ? -1 : doc.render.page_total;
    }
    const std::unique_ptr<PageSource> source = open_imported(doc, kind);
    return source ? source->page_count() : -1;
}

// A PDF or an image: its pages written one at a time.
bool prepare_imported(Document& doc, DocumentKind kind) {
    RenderState& r = doc.render;
    const std::unique_ptr<PageSource> source = open_imported(doc, kind);
    if (!source) return false;
    r.page_total = source->page_count();
    std::printf("%s: %s, total pages %d\n", doc.input.found_name.c_str(), kind_name(kind), r.page_total);
    std::fflush(stdout);
    if (overwrites_an_input(doc.input, r.page_total)) return false;
    r.page_no = 1;
    const std::string path = doc.input.directory + doc.input.found_name;
    const int max_pages = doc.max_pages;
    const SourceOpener open_more = [kind, path, max_pages](std::string& error) {
        return open_document(kind, path, error, max_pages);
    };
    const bool ok = write_imported_pages(doc, *source, open_more, preparing_workers(r.page_total));
    doc.input.pages_of[doc.input.found_name] = r.page_no - 1;
    return ok;
}

bool prepare_one(Document& doc, std::FILE* file) {
    RenderState& r = doc.render;
    if (doc.input.file_type == FileType::fax) {
        if (std::fseek(file, 0, SEEK_END) != 0) return true;
        const long size = std::ftell(file);
        if (size > page_file_max) {
            std::printf("%s\n", too_large_message(doc.input.found_name).c_str());
            std::fflush(stdout);
            return false;
        }
        note_page_size(doc.store, size);
        return true;
    }
    const DocumentKind kind = kind_of(doc.input, file);
    if (kind != DocumentKind::text) return prepare_imported(doc, kind);
    count_text_pages(doc, file);
    std::printf("Total pages %d\n", r.page_total);
    std::fflush(stdout);
    if (overwrites_an_input(doc.input, r.page_total)) return false;
    r.page_no = 1;
    const bool ok = render_text_file(doc, file);
    doc.input.pages_of[doc.input.found_name] = r.page_no - 1;
    return ok;
}

// Copies an open page file into the store, with the messages of a failure.
bool load_into_store(Document& doc, std::FILE* file, const std::string& name) {
    const LoadResult result = load_page_file(doc.store, file);
    std::fclose(file);
    if (result == LoadResult::no_memory)
        std::printf("Not enough memory for page file %s\n", name.c_str());
    else if (result == LoadResult::read_error)
        std::printf("Unable to read file %s\n", name.c_str());
    else if (result == LoadResult::too_large)
        std::printf("%s\n", too_large_message(name).c_str());
    std::fflush(stdout);
    return result == LoadResult::loaded;
}

int total_pages(const InputSearch& in) {
    int total = 0;
    for (const auto& [name, pages] : in.pages_of) total += pages;
    return total;
}

// Only the page files this run wrote for the current input are sent: an
// older page file beyond its count (left by a longer text of the same name)
// is not part of this fax.
bool written_this_run(const InputSearch& in, int n) {
    const auto it = in.pages_of.find(in.found_name);
    return it != in.pages_of.end() && n <= it->second;
}

// Two texts of one run whose names begin with the same five characters
// would write the same page files, the second over the first before either
// is sent; such a run is refused rather than sending the wrong pages.
bool shares_page_files(const InputSearch& in) {
    if (in.file_type != FileType::text) return false;
    const std::string mine = page_file_name(in, 1);
    for (const auto& [name, pages] : in.pages_of) {
        InputSearch other;
        other.page_base = page_base_of(name);
        if (page_file_name(other, 1) != mine) continue;
        std::printf("\a%s and %s would share the page files %s\n", name.c_str(), in.found_name.c_str(), mine.c_str());
        std::fflush(stdout);
        return true;
    }
    return false;
}

}  // namespace

void reset_input_search(InputSearch& in) {
    in.started = false;
    in.spec_index = 0;
    if (!in.input_specs.empty()) in.input_spec = in.input_specs.front();
}

bool find_next_input(InputSearch& in) {
    std::string name;
    if (in.started) {
        if (find_next(in.find, name)) {
            set_names(in, name);
            return true;
        }
        // The next name given, searched from its first match.
        if (in.spec_index + 1 >= in.input_specs.size()) return false;
        in.input_spec = in.input_specs[++in.spec_index];
        in.started = false;
        return find_first_input(in);
    }
    return find_first_input(in);
}

bool find_first_input(InputSearch& in) {
    std::string name;
    in.started = true;
    in.search_failed = true;
    if (in.search_base.empty()) {
        std::string cwd;
        if (get_working_directory(cwd)) in.search_base = cwd.back() == '/' ? cwd : cwd + "/";
    }
    std::string dir, pattern;
    split_spec(in, dir, pattern);
    in.directory = join(in.search_base, dir);
    if (!dir.empty()) {
        if (!is_directory(in.directory)) {
            std::printf("No such sub-directory %s\n", dir.c_str());
            std::fflush(stdout);
            return false;
        }
    }
    // A file named exactly as given is that file, even when its name holds
    // wildcard characters ("notes[1].txt" must not pick "notes1.txt").
    const bool exact = find_first(in.directory, literal_pattern(pattern), FindAttr::normal_files, in.find, name);
    if (!exact && !find_first(in.directory, pattern, FindAttr::normal_files, in.find, name)) {
        // A FIFO or a device of that name is no file to read (a FIFO would
        // be read for ever, /dev/zero never ends): say so rather than "not
        // found", which the user could not make sense of.
        if (!pattern.empty() && file_kind(in.directory + pattern) == FileKind::other)
            std::printf("\a%s is not a regular file\n", pattern.c_str());
        else
            std::printf("\a%s not found\n", pattern.c_str());
        std::fflush(stdout);
        return false;
    }
    in.search_failed = false;
    set_names(in, name);
    return true;
}

std::string input_names(const InputSearch& in) {
    if (in.input_specs.empty()) return in.input_spec;
    std::string names;
    for (const std::string& name : in.input_specs) names += (names.empty() ? "" : " ") + name;
    return names;
}

namespace {

// Visits every input of the run in order; false as soon as `visit` fails
// or a name given finds no file.
template <typename Visit>
bool for_each_input(Document& doc, Visit visit) {
    reset_input_search(doc.input);
    for (bool first = true;; first = false) {
        if (!find_next_input(doc.input)) return !first && !doc.input.search_failed;
        std::FILE* file = open_in(doc.input, doc.input.found_name);
        if (file == nullptr) {
            std::printf("\aThe input file %s not found!\n", doc.input.found_name.c_str());
            std::fflush(stdout);
            return false;
        }
        const bool ok = visit(file);
        std::fclose(file);
        if (!ok) return false;
    }
}

// The pages of the whole fax, counted before any page file is written, so
// that every page can say "Page n of N" across the files and a document
// that cannot be faxed stops the run before anything is written.
// Counting stops at the first file that takes the fax past max_pages; a
// text's counting stops inside it (page_offset carries the files before).
bool count_fax_pages(Document& doc) {
    int total = 0;
    doc.past_max_pages = false;
    const bool ok = for_each_input(doc, [&](std::FILE* file) {
        doc.render.page_offset = total;
        const int pages = count_pages(doc, file);
        if (pages < 0) return false;
        total += pages;
        if (doc.max_pages > 0 && total > doc.max_pages) doc.past_max_pages = true;
        return !doc.past_max_pages;
    });
    doc.render.page_offset = 0;
    doc.render.fax_total = total;
    return ok;
}

}  // namespace

bool prepare_pages(Document& doc) {
    // PostScript's page images serve this preparation only.
    struct Release {
        ~Release() { release_drawn_postscript(); }
    } release;
    doc.render.page_no = 0;
    std::printf("Processing file for faxing\n\n");
    std::fflush(stdout);
    doc.input.pages_of.clear();
    doc.render.page_offset = 0;
    if (!count_fax_pages(doc)) return false;
    const bool written = for_each_input(doc, [&](std::FILE* file) {
        if (shares_page_files(doc.input)) return false;
        const bool ok = prepare_one(doc, file);
        doc.render.page_offset = total_pages(doc.input);
        return ok;
    });
    if (!written) return false;
    if (!page_store_extend(doc.store)) {
        std::printf("Not enough memory!\n");
        std::fflush(stdout);
        return false;
    }
    if (doc.input.file_type == FileType::text && total_pages(doc.input) == 0) {
        std::printf("No page to fax in %s\n", doc.input.input_spec.c_str());
        std::fflush(stdout);
        return false;
    }
    // The transmitters send while page_no < page_total: with several texts
    // that is the count of the whole run, not of the last text.
    if (doc.input.file_type == FileType::text) doc.render.page_total = total_pages(doc.input);
    doc.render.page_no = 1;
    doc.input.page_file_index = 1;
    reset_input_search(doc.input);
    if (doc.input.file_type == FileType::text) find_next_input(doc.input);
    return load_next_page(doc);
}

int count_fax_pages_only(Document& doc) {
    doc.render.page_no = 0;
    doc.input.pages_of.clear();
    doc.render.page_offset = 0;
    const bool ok = count_fax_pages(doc);
    reset_input_search(doc.input);
    return ok ? doc.render.fax_total : -1;
}

bool load_next_page(Document& doc) {
    InputSearch& in = doc.input;
    if (in.file_type == FileType::fax) {
        if (!find_next_input(in)) {
            std::printf("File %s not found\n", in.input_spec.c_str());
            std::fflush(stdout);
            return false;
        }
        std::FILE* file = open_in(in, in.found_name);
        if (file == nullptr) {
            std::printf("Unable to open file %s\n", in.found_name.c_str());
            std::fflush(stdout);
            return false;
        }
        const bool ok = load_into_store(doc, file, in.found_name);
        if (ok) ++in.page_file_index;
        return ok;
    }
    std::string name = page_file_name(in, in.page_file_index);
    std::FILE* file = written_this_run(in, in.page_file_index) ? open_in(in, name) : nullptr;
    if (file == nullptr) {
        // The next input file that has pages of its own.
        do {
            if (!find_next_input(in)) {
                std::printf("File %s not found\n", in.input_spec.c_str());
                std::fflush(stdout);
                return false;
            }
        } while (!written_this_run(in, 1));
        in.page_file_index = 1;
        name = page_file_name(in, 1);
        file = open_in(in, name);
        if (file == nullptr) {
            std::printf("Can't open %s\n", name.c_str());
            std::fflush(stdout);
            return false;
        }
    }
    const bool ok = load_into_store(doc, file, name);
    if (ok) ++in.page_file_index;
    return ok;
}

}  // namespace kivo

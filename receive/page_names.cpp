#include "receive/page_names.h"

#include <cstdio>

#include "platform/utf8.h"

namespace kivo {
namespace {

// The base of a page-numbered receive-mode name keeps 5 characters, so that
// with three digits it stays within the 8 characters users know
// (temp001.fxr, offic001.fax).
constexpr std::size_t numbered_base_length = 5;
constexpr std::size_t base_length = 8;

void split_directory(ReceiveRun& run, std::string& file) {
    const std::size_t slash = run.input_name.rfind('/');
    run.dir_part = slash == std::string::npos ? "" : run.input_name.substr(0, slash + 1);
    file = slash == std::string::npos ? run.input_name : run.input_name.substr(slash + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string numbered(const std::string& base, int digits, int n) {
    char number[16];
    std::snprintf(number, sizeof number, "%0*d", digits, n);
    return base + number;
}

}  // namespace

void make_base_name(ReceiveRun& run) {
    std::string raw_base;
    split_directory(run, raw_base);
    if (run.input_name.empty()) raw_base = "temp";
    const std::size_t dot = raw_base.find('.', 1);
    if (dot != std::string::npos) raw_base.resize(dot);
    run.base_name = cut_characters(raw_base, base_length);
    run.raw_ext = "fxr";
}

void convert_naming(ReceiveRun& run) {
    std::string name;
    split_directory(run, name);
    run.raw_ext.clear();
    run.name_digits = 0;
    std::string digits;
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot >= 1) {
        run.raw_ext = name.substr(dot + 1);
        name.resize(dot);
        // Up to three digits in front of the extension are the page number;
        // a fourth digit already belongs to the name.
        std::size_t start = name.size();
        while (start > 0 && is_digit(name[start - 1]) && name.size() - start < 3) --start;
        digits = name.substr(start);
        name.resize(start);
    }
    // The given file's own name is kept whole: the names read must be the
    // names that exist, however long.
    run.base_name = name;
    run.name_digits = static_cast<int>(digits.size());
    if (run.name_digits > 0) {
        run.page_no = std::stoi(digits) - 1;
        run.last_page = run.name_digits == 1 ? 10 : run.name_digits == 2 ? 100 : 1000;
    } else {
        run.page_no = 0;
        run.last_page = 1;
    }
}

std::string page_name_part(const ReceiveRun& run, int n) {
    if (run.name_digits >= 1 && run.name_digits <= 3) return run.dir_part + numbered(run.base_name, run.name_digits, n);
    if (n != 0 && run.convert_only == 0)
        return run.dir_part + numbered(cut_characters(run.base_name, numbered_base_length), 3, n);
    return run.dir_part + run.base_name;
}

std::string raw_page_name(const ReceiveRun& run, int n) {
    // A name given without an extension is used as it is: "page" names the
    // file page, not "page." (which DOS took for the same file).
    const std::string part = page_name_part(run, n);
    return run.raw_ext.empty() ? part : part + "." + run.raw_ext;
}

std::string output_page_name(const ReceiveRun& run, int n) {
    return page_name_part(run, n) + (run.output_format == output_mh ? ".fax" : ".pcx");
}

std::string pdf_name(const ReceiveRun& run) { return run.dir_part + run.base_name + ".pdf"; }

}  // namespace kivo

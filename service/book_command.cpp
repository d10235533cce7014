#include "service/book_command.h"

#include "service/address_book.h"
#include "service/address_book_json.h"
#include "service/json_fields.h"
#include "service/log_line.h"

namespace kivo {

using nlohmann::json;

std::optional<Request> book_request(const std::vector<std::string>& words) {
    if (words.empty()) return std::nullopt;
    Request r;
    r.op = "book_" + words[0];
    if (r.op == "book_list") return words.size() == 1 ? std::optional<Request>(r) : std::nullopt;
    if (r.op != "book_add" && r.op != "book_remove") return std::nullopt;
    std::vector<std::string> plain;
    bool company = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "--shared" && !r.shared) {
            r.shared = true;
        } else if (words[i] == "--company" && r.op == "book_add" && !company && i + 1 < words.size()) {
            r.company = words[++i];
            company = true;
        } else {
            plain.push_back(words[i]);
        }
    }
    if (plain.size() != (r.op == "book_add" ? 2u : 1u)) return std::nullopt;
    r.name = plain[0];
    if (r.op == "book_add") r.number = plain[1];
    return r;
}

bool book_list_lines(const json& answer, std::vector<std::string>& lines, std::size_t& total) {
    if (!answer.is_object()) return false;
    const auto list = answer.find("entries");
    std::int64_t all = 0;
    std::string error;
    if (list == answer.end() || !list->is_array() || list->size() > max_book_page ||
        !read_int_field(answer, "total", 0, INT64_MAX, true, all, error))
        return false;
    std::vector<std::string> out;
    for (const json& j : *list) {
        BookEntry e;
        if (!book_entry_from_json(j, e, error)) return false;
        out.push_back(std::string(e.shared ? "shared" : "personal") + "\t" + printable(e.name) + "\t" +
                      printable(e.number) + "\t" + printable(e.company));
    }
    lines = std::move(out);
    total = static_cast<std::size_t>(all);
    return true;
}

}  // namespace kivo

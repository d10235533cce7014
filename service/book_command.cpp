/*
 * Turns the words after kivoq's book command into a Request for kivod, and one page of kivod's
 * book_list answer into tab-separated lines. book_request checks the subcommand first. It then
 * walks the remaining words, taking --shared and (for add only) --company with its value as
 * options and every other word as a plain argument, and finally checks the count of plain words.
 * book_list_lines checks the whole answer and every entry before it touches its outputs.
 */
#include "service/book_command.h"

#include "service/address_book.h"
#include "service/address_book_json.h"
#include "service/json_fields.h"
#include "service/log_line.h"

namespace kivo {

using nlohmann::json;

// Every refusal goes through refuse, which fills `error` only when a pointer was given, so a
// caller may pass null to learn just whether the words form a request.
std::optional<Request> book_request(const std::vector<std::string>& words, std::string* error) {
    const auto refuse = [error](const std::string& why) {
        if (error != nullptr) *error = why;
        return std::nullopt;
    };
    if (words.empty()) return refuse("book needs list, add or remove");
    Request r;
    // The op is built from the first word unchecked; the tests below let only book_list, book_add
    // and book_remove through.
    r.op = "book_" + words[0];
    if (r.op == "book_list") {
        if (words.size() == 1) return r;
        return refuse("book list takes nothing more, not \"" + printable(words[1]) + "\"");
    }
    if (r.op != "book_add" && r.op != "book_remove")
        return refuse("\"" + printable(words[0]) + "\" is not list, add or remove");
    std::vector<std::string> plain;
    bool company = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        // The first --shared sets the flag and a second falls to the --shared branch below. For
        // remove, --company fails the add test and is refused by the dash test as an unknown
        // option.
        if (words[i] == "--shared" && !r.shared) {
            r.shared = true;
        } else if (words[i] == "--company" && r.op == "book_add") {
            if (company) return refuse("--company is given twice");
            // The word after --company is taken as the name whatever it is, even one starting with
            // a dash, and ++i skips it.
            if (i + 1 >= words.size()) return refuse("--company needs the company's name after it");
            r.company = words[++i];
            company = true;
        } else if (words[i] == "--shared") {
            return refuse("--shared is given twice");
        } else if (words[i].size() > 1 && words[i][0] == '-' &&
                   words[i].find_first_not_of("0123456789", 1) != std::string::npos) {
            // An option (not a number such as -5550100 would be).
            return refuse("\"" + printable(words[i]) + "\" is not an option of book " + words[0]);
        } else {
            // A lone "-" and numbers such as "-5550100" end up here as plain words.
            plain.push_back(words[i]);
        }
    }
    // Unquoted "add Harbour Ltd 555" gives plain words Harbour, Ltd and 555; with 2 wanted,
    // plain[2] = "555" is named as one word too many.
    const std::size_t wanted = r.op == "book_add" ? 2u : 1u;
    if (plain.size() < wanted)
        return refuse(r.op == "book_add" ? "book add needs a NAME and a NUMBER" : "book remove needs a NAME");
    if (plain.size() > wanted)
        return refuse("\"" + printable(plain[wanted]) + "\" is one word too many" +
                      (r.op == "book_add" && !company ? ": a company goes with --company" : "") +
                      " (quote a name of several words)");
    r.name = plain[0];
    if (r.op == "book_add") r.number = plain[1];
    return r;
}

bool book_list_lines(const json& answer, std::vector<std::string>& lines, std::size_t& total) {
    if (!answer.is_object()) return false;
    // The answer is taken only when entries is an array of at most max_book_page items and total
    // is an integer from 0 up. One entry that fails to read rejects the whole answer.
    const auto list = answer.find("entries");
    std::int64_t all = 0;
    std::string error;
    if (list == answer.end() || !list->is_array() || list->size() > max_book_page ||
        !read_int_field(answer, "total", 0, INT64_MAX, true, all, error))
        return false;
    // Lines are built in a local vector and moved into `lines` only after every entry has been
    // read, so on false the caller's lines and total are left as they were.
    std::vector<std::string> out;
    for (const json& j : *list) {
        BookEntry e;
        if (!book_entry_from_json(j, e, error)) return false;
        out.push_back(std::string(e.shared ? "shared" : "personal") + "\t" + printable(e.name) + "\t" +
                      printable(e.number) + "\t" + printable(e.company));
    }
    lines = std::move(out);
    // total counts the whole list across pages, not this page; it was checked to be non-negative
    // before the cast.
    total = static_cast<std::size_t>(all);
    return true;
}

}  // namespace kivo

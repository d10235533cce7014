/*
 * Builds the JSON replies for listing and changing a signed-in web user's address book. Query and
 * form values are checked here first, and the request then goes to kivod through ServiceLink. An
 * empty optional from the link means kivod is stopping and becomes 503. A non-empty error becomes
 * 503 for a list, and a non-empty refusal becomes 400 for a change.
 */
#include "web/book_routes.h"

#include "service/address_book.h"
#include "service/address_book_json.h"
#include "service/messages.h"
#include "web/book_query.h"

namespace kivo {

using nlohmann::json;

namespace {

BookReply error_reply(int status, const std::string& message) { return BookReply{status, json{{"error", message}}}; }

const std::string stopping = "kivod is stopping";

}  // namespace

BookReply book_list_reply(ServiceLink& service, const WebUser& user, const std::string* offset,
                          const std::string* limit) {
    std::size_t from = 0, most = max_book_page;
    std::string error;
    if (!read_book_query(offset, limit, from, most, error)) return error_reply(400, error);
    const std::optional<BookPage> page = service.book(user, from, most, error);
    if (!page) return error_reply(503, stopping);
    // A page that comes back with an error text is reported as 503 with that text.
    if (!error.empty()) return error_reply(503, error);
    // limit echoes the lowered page size rather than the requested one, and may_share tells the
    // page whether this user may mark entries shared.
    return BookReply{200, json{{"entries", book_entries_json(page->entries)},
                               {"offset", page->offset},
                               {"limit", most},
                               {"total", page->total},
                               {"may_share", user.admin}}};
}

BookReply book_change_reply(ServiceLink& service, const WebUser& user, bool adding, const BookField& field) {
    BookEntry e;
    e.name = field("name");
    e.company = field("company");
    e.number = field("number");
    const std::string shared = field("shared");
    // Any other value, including an absent field, leaves the entry private.
    e.shared = shared == "1" || shared == "true" || shared == "on";
    // Checked again by kivod; too long is refused here before it is sent on.
    if (e.name.size() > max_book_text_bytes || e.company.size() > max_book_text_bytes ||
        e.number.size() > max_number_length)
        return error_reply(400, "a field is too long");
    if (e.name.empty()) return error_reply(400, "an entry needs a name");
    // This comes after the length and name checks, so an over-long shared entry from a non-admin
    // gets 400, not 403.
    if (e.shared && !user.admin) return error_reply(403, "only the kivo group changes shared entries");
    const std::optional<std::string> refused = service.change_book(user, adding ? "book_add" : "book_remove", e);
    if (!refused) return error_reply(503, stopping);
    if (!refused->empty()) return error_reply(400, *refused);
    // The reply echoes the entry as it was sent, with 201 for an addition and 200 for a removal.
    return BookReply{adding ? 201 : 200, book_entry_json(e)};
}

}  // namespace kivo

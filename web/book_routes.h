// The web page's address book: GET /api/book?offset=&limit= lists a page
// of the session's user's entries and the shared ones (100 at most, with
// the number in all); POST /api/book adds one and POST
// /api/book/remove removes one (form fields name, company, number and
// shared), with the rights kivod gives that user. The page's session and
// CSRF checks come first, as for every route.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "web/service_link.h"
#include "web/web_access.h"

namespace kivo {

// An answer to the browser: its status and JSON body.
struct BookReply {
    int status = 200;
    nlohmann::json body;
};

// A form field by name (empty when absent).
using BookField = std::function<std::string(const char* name)>;

BookReply book_list_reply(ServiceLink& service, const WebUser& user, const std::string* offset,
                          const std::string* limit);
BookReply book_change_reply(ServiceLink& service, const WebUser& user, bool adding, const BookField& field);

}  // namespace kivo

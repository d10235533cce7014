/*
 * Decides what a request path needs and whether a user meets it. web_need tries the rule table in
 * order, each rule matched exactly or as a prefix, and otherwise lets anyone have a plain static
 * file name and asks a sign-in for everything else. web_verdict then maps that need and the user,
 * possibly nobody, to serve, sign in first, or forbidden.
 */
#include "web/web_access.h"

#include <algorithm>

namespace kivo {

namespace {

struct Rule {
    std::string_view path;
    bool prefix;  // the path and everything beneath it
    WebNeed need;
};

// First match wins.
constexpr Rule rules[] = {
    {"/signin", false, WebNeed::anyone}, {"/login", false, WebNeed::anyone},  {"/api/faxes", false, WebNeed::admin},
    {"/faxes/", true, WebNeed::admin},   {"/api/log", false, WebNeed::admin},
    {"/api/faxes/", true, WebNeed::admin},
};

// A static file of the page: one plain name with an extension ("app.js");
// the page itself (index.html) is not one.
bool is_static_file(std::string_view path) {
    // "/app.js" passes; "/", "/.env", "/index.html", "/api" (no dot) and "/a/b.js" (a slash) do
    // not.
    if (path.size() < 2 || path[0] != '/') return false;
    const std::string_view name = path.substr(1);
    const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
    return plain && name[0] != '.' && name.find('.') != std::string_view::npos && name != "index.html";
}

}  // namespace

std::string web_user_key(const WebUser& user) {
    // Every password session shares the one key "password"; a link session of uid 1000 gets "uid
    // 1000".
    return user.by_password ? std::string("password") : "uid " + std::to_string(user.uid);
}

WebNeed web_need(std::string_view path) {
    for (const Rule& r : rules)
        if (r.prefix ? path.substr(0, r.path.size()) == r.path : path == r.path) return r.need;
    return is_static_file(path) ? WebNeed::anyone : WebNeed::signed_in;
}

WebVerdict web_verdict(const WebUser* user, WebNeed need) {
    switch (need) {
    case WebNeed::anyone: return WebVerdict::serve;
    case WebNeed::signed_in: return user != nullptr ? WebVerdict::serve : WebVerdict::sign_in_first;
    case WebNeed::admin:
        return user == nullptr ? WebVerdict::sign_in_first : user->admin ? WebVerdict::serve : WebVerdict::forbidden;
    }
    // Reached only for a value outside the enum, which is then forbidden.
    return WebVerdict::forbidden;
}

}  // namespace kivo

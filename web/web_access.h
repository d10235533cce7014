// Who is signed in on the web page, and what each address needs of them.
// A user sees their own jobs (kivod decides which, as on the control
// socket); the received faxes and the call log are for admins alone.
// Without a sign-in only the sign-in page itself and the page's static
// files are served.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kivo {

// A signed-in session's user: from a sign-in link (kivod's word), or an
// admin after the web password.
struct WebUser {
    std::uint32_t uid = 0;
    std::string name;
    bool admin = false;
    bool by_password = false;  // signed in with WebPassword, not by kivoq web
};

// Whose share a session or an event stream counts against: a local user
// by uid, and whoever knows the web password as one user of their own.
std::string web_user_key(const WebUser& user);

enum class WebNeed {
    anyone,     // the sign-in page, the password form, static files
    signed_in,  // the page, jobs, submissions, previews
    admin,      // received faxes, the call log
};

// What a request for `path` (decoded, without its query) needs. An
// address not named here needs a sign-in.
WebNeed web_need(std::string_view path);

enum class WebVerdict { serve, sign_in_first, forbidden };

// Whether `user` (nullptr: nobody signed in) may have what `need` asks.
WebVerdict web_verdict(const WebUser* user, WebNeed need);

}  // namespace kivo

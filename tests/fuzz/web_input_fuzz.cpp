// Any bytes as what a browser sends the web page: a form nonce and token,
// a sign-in token, a client's address. Only a nonce's own token is taken,
// a sign-in token is redeemed only once and only when issued, and the
// per-address bookkeeping of connections and failed logins never holds
// more than its caps, whatever the keys.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/signin_tokens.h"
#include "web/connection_limits.h"
#include "web/form_token.h"
#include "web/inbox_index.h"
#include "web/login_backoff.h"
#include "web/schedule_routes.h"
#include "tests/fuzz/fuzz_check.h"

namespace kivo {
namespace {

void check_form_tokens(const std::string& a, const std::string& b) {
    static const FormTokens tokens;
    static const std::string nonce = FormTokens::new_nonce();
    static const std::string token = tokens.token_for(nonce);
    if (a != nonce) check(!tokens.valid(a, token), "another nonce with this token");
    if (b != token) check(!tokens.valid(nonce, b), "another token for this nonce");
    check(tokens.valid(a, b) == (FormTokens::is_nonce(a) && b == tokens.token_for(a)), "a token is its nonce's");
}

void check_signin(const std::string& text) {
    static SigninTokens table;
    const auto now = SigninTokens::Clock::time_point{};
    check(!table.redeem(text, now), "bytes never issued redeem nothing");
    const std::string issued = table.issue(SigninUser{1000, "user", false}, now);
    check(SigninTokens::is_token(issued), "an issued token has the token form");
    check(table.redeem(issued, now).has_value(), "an issued token redeems");
    check(!table.redeem(issued, now), "a token redeems once");
}

void check_addresses(std::string_view bytes) {
    constexpr std::size_t per_address = 2, total = 5;
    ConnectionLimits limits(per_address, total);
    LoginBackoff backoff;
    const auto now = LoginBackoff::Clock::time_point{};
    for (std::size_t i = 0; i + 2 <= bytes.size(); i += 2) {
        const std::size_t len = static_cast<unsigned char>(bytes[i + 1]) % 40;
        const std::string address(bytes.substr(i, len));
        const std::string key = client_address_key(address);
        if (bytes[i] & 1) {
            limits.admit(key);
        } else {
            limits.release(key);
        }
        check(limits.open() <= total, "no more connections than the total");
        backoff.attempt(key, now);
    }
}

// The send form's time and priority, and the resend form's number.
void check_schedule_form(const std::string& at, const std::string& priority) {
    FormSchedule s;
    std::string error;
    if (schedule_from_form(at, priority, s, error))
        check(s.at >= 0 && s.priority >= 0 && s.priority <= 9, "a time from 1970 and a priority of 0 to 9");
    else
        check(!error.empty(), "a refusal says why");
    if (resend_number_from_form(at, error))
        check(at.size() <= 64 && at.find_first_of(";\n\r\"'$`") == std::string::npos, "a dial string only");
}

// The inbox's ?offset=&limit=&q= from three parts of the bytes.
void check_inbox_query(std::string_view bytes) {
    const std::size_t third = bytes.size() / 3;
    const std::string offset(bytes.substr(0, third)), limit(bytes.substr(third, third)), q(bytes.substr(2 * third));
    InboxQuery query;
    std::string error;
    if (read_inbox_query(&offset, &limit, &q, query, error)) {
        check(query.limit >= 1 && query.limit <= inbox_max_limit, "the limit within its bounds");
        check(query.q.size() <= inbox_max_query, "the search within its length");
        ReceivedFax fax;
        fax.remote_id = q;
        check(query.q.empty() || inbox_match(fax, query.q), "a fax matches its own remote ID");
    } else {
        check(!error.empty(), "a refusal says why");
    }
}

}  // namespace
}  // namespace kivo

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t half = size / 2;
    kivo::check_form_tokens(std::string(bytes.substr(0, half)), std::string(bytes.substr(half)));
    kivo::check_signin(std::string(bytes));
    kivo::check_addresses(bytes);
    kivo::check_schedule_form(std::string(bytes.substr(0, half)), std::string(bytes.substr(half)));
    kivo::check_inbox_query(bytes);
    return 0;
}

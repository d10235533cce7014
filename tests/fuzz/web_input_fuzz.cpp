// Any bytes as what a browser sends the web page: a form nonce and token,
// a sign-in token, a client's address, the address book's list query, an
// entry's name and an Accept-Encoding header. Only a nonce's own token is taken, a sign-in token is
// redeemed only once and only when issued, the per-address and per-user
// bookkeeping of connections and failed logins never holds more than its
// caps, whatever the keys, and a name has one key in any Unicode form.
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "queue/address_book_store.h"
#include "service/address_book.h"
#include "service/signin_tokens.h"
#include "web/assets.h"
#include "web/book_query.h"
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
    // The server's table: connections by address, requests by user (the
    // same bytes as keys), ended ones never counted twice.
    std::size_t ended = 0;
    ConnectionTable table({per_address, total, 2}, [&ended](int) { ++ended; });
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i + 2 <= bytes.size(); i += 2) {
        const std::size_t len = static_cast<unsigned char>(bytes[i + 1]) % 40;
        const std::string key = client_address_key(std::string(bytes.substr(i, len)));
        const auto at = ConnectionTable::Clock::time_point{} + std::chrono::milliseconds(i);
        switch (bytes[i] & 3) {
        case 0:
            if (const std::uint64_t id = table.admit(key, static_cast<int>(i), at); id != 0) ids.push_back(id);
            break;
        case 1:
            if (!ids.empty()) table.busy(ids[i % ids.size()], key);
            break;
        case 2:
            if (!ids.empty()) table.waiting(ids[i % ids.size()], at);
            break;
        default:
            if (!ids.empty()) table.release(ids[i % ids.size()]);
        }
        check(table.open() <= total, "no more connections than the total");
    }
}

// The address book's ?offset=&limit= from two halves of the bytes, and the
// bytes as an entry's name (refused names are table tests of their own).
void check_book(std::string_view bytes) {
    const std::size_t half = bytes.size() / 2;
    const std::string offset(bytes.substr(0, half)), limit(bytes.substr(half));
    std::size_t from = 0, most = 0;
    std::string error;
    if (read_book_query(&offset, &limit, from, most, error))
        check(from <= 1'000'000'000 && most >= 1 && most <= max_book_page, "a page within its bounds");
    else
        check(!error.empty(), "a refusal says why");
    // A name in any form has one key, and its composed form stays so.
    const std::string name(bytes);
    const std::string nfc = book_name_nfc(name);
    check(book_name_nfc(nfc) == nfc, "the composed form is composed");
    check(book_name_key(nfc) == book_name_key(name), "one key for both forms");
}

// The bytes as a browser's Accept-Encoding: gzip is taken only when the
// header names it (gzip, x-gzip) or "*", whatever else it holds.
void check_accept_encoding(std::string_view bytes) {
    std::string lower(bytes);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (accepts_gzip(bytes))
        check(lower.find("gzip") != std::string::npos || lower.find('*') != std::string::npos,
              "gzip only when the header names it");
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
    kivo::check_book(bytes);
    kivo::check_accept_encoding(bytes);
    return 0;
}

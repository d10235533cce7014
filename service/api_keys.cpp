/*
 * Makes, hashes, parses and checks API keys and their scopes, and answers the key requests against
 * an ApiKeyStore. A key is a fixed prefix plus 64 lowercase hex digits of random bytes; the store
 * keeps only its SHA-256 hash, and the secret reaches the user once, in the create answer. A
 * bearer header is reduced to a key, hashed, and looked up by key_check to find the owner it
 * stands for.
 */
#include "service/api_keys.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <sys/random.h>

#include <algorithm>

#include "service/json_fields.h"
#include "service/log_line.h"
#include "service/peer.h"
#include "service/requests.h"
#include "service/service_clock.h"

namespace kivo {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

bool all_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Two lowercase hex digits per byte, high nibble first, so 32 bytes give 64 characters.
std::string hex(const unsigned char* data, std::size_t n) {
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += hex_digits[data[i] >> 4];
        out += hex_digits[data[i] & 15];
    }
    return out;
}

// The scopes by name, in the order they are written.
struct ScopeName {
    ApiScope bit;
    std::string_view name;
};
constexpr ScopeName scope_names[] = {
    {api_scope_send, "send"},
    {api_scope_jobs, "jobs"},
    {api_scope_faxes, "faxes"},
};

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

std::string shown(std::string_view s) {
    std::string out;
    // At most 40 bytes, each control byte shown as '?', so an error message stays on one line.
    for (const unsigned char c : s.substr(0, 40)) out += (c >= 0x20 && c != 0x7F) ? static_cast<char>(c) : '?';
    return out;
}

}  // namespace

// Exact length, the prefix, then lowercase hex only; uppercase digits are not a key.
bool is_api_key(std::string_view text) {
    return text.size() == api_key_length && text.substr(0, api_key_prefix.size()) == api_key_prefix &&
           all_hex(text.substr(api_key_prefix.size()));
}

std::string new_api_key() {
    unsigned char raw[32];
    std::size_t got = 0;
    // Loops until all 32 bytes are filled, since getrandom may return fewer than asked or -1.
    while (got < sizeof raw) {
        // EINTR is asked again; getrandom fails for nothing else at this size.
        const ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    return std::string(api_key_prefix) + hex(raw, sizeof raw);
}

std::string api_key_hash(std::string_view key) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // An empty string when hashing fails, which is_api_key_hash never accepts.
    if (EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    return hex(digest, length);
}

bool is_api_key_hash(std::string_view text) { return text.size() == 64 && all_hex(text); }

// Comma-separated words with blanks trimmed: "send, faxes" sets the send and faxes bits. An empty
// word, as in "send,,jobs" or a trailing comma, an unknown word or a repeated one fails, and
// `scopes` is changed only on success.
bool parse_api_scopes(std::string_view text, unsigned& scopes, std::string& error) {
    if (text.size() > max_api_scope_text) {
        error = "a scope is send, jobs or faxes, or several with commas between";
        return false;
    }
    unsigned bits = 0;
    for (;;) {
        const std::size_t comma = text.find(',');
        const std::string_view word = trimmed(text.substr(0, comma));
        const auto it = std::find_if(std::begin(scope_names), std::end(scope_names),
                                     [word](const ScopeName& s) { return s.name == word; });
        if (it == std::end(scope_names)) {
            error = word.empty() ? std::string("a scope list has an empty word")
                                 : "\"" + shown(word) + "\" is no scope: send, jobs or faxes";
            return false;
        }
        if ((bits & it->bit) != 0) {
            error = "the scope " + std::string(word) + " is named twice";
            return false;
        }
        bits |= it->bit;
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    scopes = bits;
    return true;
}

// Always in table order, so "faxes,send" is written back as "send,faxes".
std::string api_scopes_text(unsigned scopes) {
    std::string out;
    for (const ScopeName& s : scope_names)
        if ((scopes & s.bit) != 0) out += (out.empty() ? "" : ",") + std::string(s.name);
    return out;
}

std::string api_key_name_error(std::string_view name) {
    if (name.size() > max_api_key_name)
        return "a key's name is at most " + std::to_string(max_api_key_name) + " bytes";
    if (std::any_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return "a key's name holds no control character";
    return "";
}

std::optional<std::string> bearer_key(std::string_view header) {
    constexpr std::string_view scheme = "bearer";
    // Leaves room for up to 16 blanks after the scheme; longer headers are refused before any
    // scan.
    if (header.size() <= scheme.size() || header.size() > scheme.size() + 16 + api_key_length) return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if ((header[i] | 0x20) != scheme[i]) return std::nullopt;
    std::string_view rest = header.substr(scheme.size());
    // At least one blank must follow the scheme; the length check above keeps `rest` non-empty
    // here.
    if (rest.front() != ' ') return std::nullopt;
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (!is_api_key(rest)) return std::nullopt;
    return std::string(rest);
}

nlohmann::json api_key_json(const ApiKey& key) {
    return nlohmann::json{
        {"id", key.id}, {"name", key.name}, {"scope", api_scopes_text(key.scopes)}, {"created", key.created}};
}

std::optional<ApiKey> api_key_from_json(const nlohmann::json& j) {
    ApiKey k;
    std::string scope, error;
    // The id starts from 1 and the scope text must parse; the reason for a failure is dropped and
    // only an empty result is returned.
    if (!j.is_object() || !read_int_field(j, "id", 1, INT64_MAX, true, k.id, error) ||
        !read_string_field(j, "name", max_api_key_name, true, k.name, error) ||
        !read_string_field(j, "scope", max_api_scope_text, true, scope, error) ||
        !read_int_field(j, "created", 0, INT64_MAX, true, k.created, error) ||
        !parse_api_scopes(scope, k.scopes, error))
        return std::nullopt;
    return k;
}

void answer_key_request(ApiKeyStore* store, const Asking& a, Answered& out) {
    if (store == nullptr) {
        out.error = "kivod keeps no API keys";
        return;
    }
    switch (a.what) {
    case Ask::key_create: {
        // Refuses an empty scope set or any bit outside the known scopes.
        if (a.key.scopes == 0 || (a.key.scopes & ~api_scopes_all) != 0) {
            out.error = "a key needs a scope: send, jobs or faxes";
            return;
        }
        if (std::string why = api_key_name_error(a.key.name); !why.empty()) {
            out.error = why;
            return;
        }
        // The per-user cap counts the keys the store lists for the asker.
        if (store->keys(a.asker.uid).size() >= max_api_keys_per_user) {
            out.error = "you hold " + std::to_string(max_api_keys_per_user) + " keys already: revoke one first";
            return;
        }
        out.key = a.key;
        out.key.owner = a.asker.uid;
        out.key.created = now_seconds();
        out.key_secret = new_api_key();
        // Only the hash goes to the store; the id it returns is what list and revoke name.
        out.key.id = store->add_key(out.key, api_key_hash(out.key_secret));
        // The key itself is never logged: its id and owner tell it.
        say("kivod: API key %lld (%s) made for uid %u", static_cast<long long>(out.key.id),
            api_scopes_text(out.key.scopes).c_str(), a.asker.uid);
        return;
    }
    case Ask::key_list: out.keys = store->keys(a.asker.uid); return;
    case Ask::key_revoke:
        if (!store->revoke_key(a.asker.uid, a.key.id)) {
            out.error = "you have no key " + std::to_string(a.key.id);
            return;
        }
        say("kivod: API key %lld of uid %u revoked", static_cast<long long>(a.key.id), a.asker.uid);
        return;
    case Ask::key_check: {
        // A malformed or unknown hash sets no error and no key; the caller tells a failed check by
        // `out.key` left unset.
        if (!is_api_key_hash(a.key_hash)) return;
        const std::optional<ApiKey> k = store->key_by_hash(a.key_hash);
        if (!k) return;
        out.key = *k;
        // The name defaults to the uid in decimal and is replaced by the account name when
        // getpwuid finds one.
        SigninUser user{k->owner, std::to_string(k->owner), user_is_admin(k->owner)};
        if (const passwd* pw = getpwuid(k->owner)) user.name = pw->pw_name;
        out.user = std::move(user);
        return;
    }
    default: return;
    }
}

}  // namespace kivo

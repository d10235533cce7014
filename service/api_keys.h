// API keys for programs that use the web process's JSON API: their form,
// their scopes in words, the Authorization header that carries one, and
// kivod's side of making, listing, revoking and checking them.
//
// A key is "kivo_" and 64 lower-case hex digits (256 bits from the
// system's random source). kivod keeps only its SHA-256 (api_key_store.h),
// and shows the key once, to the user who made it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "queue/api_key_store.h"

namespace kivo {

struct Asking;
struct Answered;

inline constexpr std::string_view api_key_prefix = "kivo_";
inline constexpr std::size_t api_key_length = 5 + 64;
// The longest name a key may be given, and the keys one user may hold.
inline constexpr std::size_t max_api_key_name = 100;
inline constexpr std::size_t max_api_keys_per_user = 20;
// The longest scope list taken ("send,jobs,faxes" and some blanks).
inline constexpr std::size_t max_api_scope_text = 64;

// Whether `text` has a key's form.
bool is_api_key(std::string_view text);
// A new key from the system's random source.
std::string new_api_key();
// The key's SHA-256 as 64 lower-case hex digits: what is stored and looked up.
std::string api_key_hash(std::string_view key);
// Whether `text` has a hash's form.
bool is_api_key_hash(std::string_view text);

// "send,jobs,faxes" (any order, each once at most, blanks around a word
// taken) as scope bits; false with a one-line `error` for anything else,
// an empty list among it.
bool parse_api_scopes(std::string_view text, unsigned& scopes, std::string& error);
// The bits as words: "send,jobs,faxes" in that order.
std::string api_scopes_text(unsigned scopes);
// A key's name: printable UTF-8 or ASCII, no control character, at most
// max_api_key_name bytes. Why not, empty when it is one.
std::string api_key_name_error(std::string_view name);

// The key in an Authorization header's value: "Bearer KEY" (the scheme
// in any case, one or more blanks, nothing after the key). None when the
// value is anything else.
std::optional<std::string> bearer_key(std::string_view header);

// A key as the socket and the web page tell it: {"id", "name", "scope",
// "created"} (never its hash); read back with every field checked.
nlohmann::json api_key_json(const ApiKey& key);
std::optional<ApiKey> api_key_from_json(const nlohmann::json& j);

// A key as the socket and the web page tell it: {"id", "name", "scope",
// "created"} (never its hash); read back with every field checked.
nlohmann::json api_key_json(const ApiKey& key);
std::optional<ApiKey> api_key_from_json(const nlohmann::json& j);

// kivod's side (Ask::key_create, key_list, key_revoke, key_check): the
// answer to `asking` from `store` (none: every key request is refused).
// A key check answers with the owner's rights as they are now (whether
// they are in the kivo group).
void answer_key_request(ApiKeyStore* store, const Asking& asking, Answered& out);

}  // namespace kivo

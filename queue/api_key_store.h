// API keys as kivod keeps them: each one user's, with a name the user gave
// it and the scopes it opens. Only a hash of the key is kept (the key is
// 256 random bits, so a plain SHA-256 stands as well as a slow password
// hash would); the key itself is shown once, when it is made. Nothing here
// knows how it is stored; SqliteQueue keeps it beside the jobs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo {

// What a key opens, as bits of ApiKey::scopes.
enum ApiScope : unsigned {
    api_scope_send = 1,   // submit jobs
    api_scope_jobs = 2,   // read the owner's own jobs
    api_scope_faxes = 4,  // read the received faxes (the kivo group only)
};
inline constexpr unsigned api_scopes_all = api_scope_send | api_scope_jobs | api_scope_faxes;

struct ApiKey {
    std::int64_t id = 0;
    std::uint32_t owner = 0;
    std::string name;  // the owner's note, printable, at most max_api_key_name bytes
    unsigned scopes = 0;
    std::int64_t created = 0;  // seconds since the epoch
};

// Every call may throw StoreError.
class ApiKeyStore {
public:
    virtual ~ApiKeyStore() = default;
    // A new key of `key.owner` whose SHA-256 is `hash` (64 hex digits);
    // its id.
    virtual std::int64_t add_key(const ApiKey& key, const std::string& hash) = 0;
    // The keys of `owner`, oldest first.
    virtual std::vector<ApiKey> keys(std::uint32_t owner) = 0;
    // False when `owner` has no key `id` (another's key is none of theirs).
    virtual bool revoke_key(std::uint32_t owner, std::int64_t id) = 0;
    // The key whose hash is `hash`.
    virtual std::optional<ApiKey> key_by_hash(const std::string& hash) = 0;
};

}  // namespace kivo

// Any bytes as what a program sends the web API and what a webhook's
// address may be: an Authorization header gives a key only in its exact
// form, a scope list is read to known bits alone and written back the same,
// a key's record read from JSON holds only what its checks allow, and a
// webhook's address is taken only as https, or http to loopback, with a
// path free of blanks, commas and control characters.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "service/api_keys.h"
#include "settings/webhook_url.h"
#include "web/api_key_access.h"
#include "tests/fuzz/fuzz_check.h"

namespace kivo {
namespace {

void check_bearer(std::string_view bytes) {
    const std::optional<std::string> key = bearer_key(bytes);
    if (key) {
        check(is_api_key(*key), "a bearer key has the key's form");
        check(bytes.size() >= key->size() && bytes.substr(bytes.size() - key->size()) == *key,
              "the key ends the header");
    }
}

void check_scopes(std::string_view bytes) {
    unsigned scopes = 0;
    std::string error;
    if (parse_api_scopes(bytes, scopes, error)) {
        check(scopes != 0 && (scopes & ~api_scopes_all) == 0, "known scopes alone");
        unsigned again = 0;
        check(parse_api_scopes(api_scopes_text(scopes), again, error) && again == scopes, "written back the same");
    } else {
        check(!error.empty() && error.find('\n') == std::string::npos, "one line of why");
    }
}

void check_key_json(std::string_view bytes) {
    const nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
    if (const std::optional<ApiKey> k = api_key_from_json(j)) {
        check(k->id > 0 && k->scopes != 0 && (k->scopes & ~api_scopes_all) == 0, "a read key's id and scopes");
        check(k->name.size() <= max_api_key_name, "a read key's name is bounded");
    }
}

void check_webhook_url(std::string_view bytes) {
    WebhookUrl url;
    std::string error;
    if (!parse_webhook_url(bytes, url, error)) return;
    check(bytes.size() <= max_webhook_url, "a bounded address");
    check(url.port >= 1 && url.port <= 65535, "a port");
    check(!url.path.empty() && url.path[0] == '/', "a path");
    for (const char c : url.path) check(c > 0x20 && c < 0x7F && c != ',' && c != '#', "a clean path");
    check(url.https || url.host == "localhost" || url.host == "[::1]" || url.host.rfind("127.", 0) == 0,
          "http to loopback alone");
}

}  // namespace
}  // namespace kivo

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    kivo::check_bearer(bytes);
    kivo::check_scopes(bytes);
    kivo::check_key_json(bytes);
    kivo::check_webhook_url(bytes);
    kivo::api_key_scope_for("GET", bytes);
    return 0;
}

// The addresses of the JSON API that an API key opens, and the scope each
// needs. A request with a key reaches these alone: the page, its event
// streams, previews and every change but a submission stay the signed-in
// browser's.
#pragma once

#include <string_view>

namespace kivo {

// The scope bit (ApiScope) that `method` on `path` (decoded, without its
// query) needs; 0 when no key opens it at all.
unsigned api_key_scope_for(std::string_view method, std::string_view path);

}  // namespace kivo

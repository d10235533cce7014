// The web page's files (web/assets/), built into kivod.
#pragma once

#include <string_view>
#include <vector>

namespace kivo {

struct WebAsset {
    std::string_view name;  // the file's name, served at /NAME
    std::string_view data;
    std::string_view gzip;  // the same bytes gzip-compressed; empty when not kept so
    // Named by its content's hash: a browser may keep it for good.
    bool immutable = false;
};

const std::vector<WebAsset>& web_assets();

// Whether a request's Accept-Encoding header (the browser's bytes) takes
// gzip: named, as x-gzip or by "*", with a weight above 0. An empty or
// malformed header takes none.
bool accepts_gzip(std::string_view accept_encoding);

}  // namespace kivo

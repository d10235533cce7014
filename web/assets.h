// The web page's files (web/assets/), built into kivod.
#pragma once

#include <string_view>
#include <vector>

namespace kivo {

struct WebAsset {
    std::string_view name;  // the file's name, served at /NAME
    std::string_view data;
};

const std::vector<WebAsset>& web_assets();

}  // namespace kivo

// The address a webhook is posted to: https:// to any host, or http:// to
// this machine alone (127.0.0.0/8, localhost, [::1]), so that a fax's
// facts never cross a network in the clear. Read strictly: no user or
// password, no fragment, no blank, comma or control character, at most
// max_webhook_url bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo {

inline constexpr std::size_t max_webhook_url = 2000;

struct WebhookUrl {
    bool https = false;
    std::string host;  // a name, an IPv4 address, or "[::1]"
    int port = 0;      // 443 or 80 when the address names none
    std::string path;  // from the first '/' on, the query with it; "/" when none
};

// False with a one-line reason in `error` (no byte of `text` in it beyond
// printable ones).
bool parse_webhook_url(std::string_view text, WebhookUrl& url, std::string& error);

}  // namespace kivo

#include "settings/webhook_url.h"

#include <algorithm>
#include <charconv>

namespace kivo {

namespace {

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// A path's bytes: printable ASCII but for blanks, commas (they part a
// rule's targets) and '#'.
bool path_char(char c) { return c > 0x20 && c < 0x7F && c != ',' && c != '#' && c != '\\'; }

// Whether `host` names this machine: 127.0.0.0/8 as four decimal numbers,
// localhost, or [::1].
bool loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    int parts = 0;
    std::string_view rest = host;
    while (!rest.empty()) {
        const std::size_t dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        int value = -1;
        // The end check refuses a part with anything after its digits, such as "1a" or a sign.
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || part.size() > 3 || ec != std::errc() || end != part.data() + part.size() || value > 255)
            return false;
        if (parts == 0 && value != 127) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
        if (rest.empty()) return false;
    }
    return parts == 4;
}

}  // namespace

bool parse_webhook_url(std::string_view text, WebhookUrl& url, std::string& error) {
    const auto refuse = [&error](const char* why) {
        error = why;
        return false;
    };
    if (text.size() > max_webhook_url) return refuse("a webhook's address is at most 2000 bytes");
    WebhookUrl u;
    std::string_view rest;
    if (text.substr(0, 8) == "https://") {
        u.https = true;
        rest = text.substr(8);
    } else if (text.substr(0, 7) == "http://") {
        rest = text.substr(7);
    } else {
        return refuse("a webhook's address begins with https:// (or http:// to this machine)");
    }
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (!std::all_of(path.begin(), path.end(), path_char))
        return refuse("a webhook's path holds no blank, comma, '#', backslash or control character");
    std::string_view host = authority, port;
    bool has_port = false;
    if (authority.substr(0, 1) == "[") {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return refuse("a webhook's host in brackets lacks its ']'");
        host = authority.substr(0, close + 1);
        if (host != "[::1]") return refuse("of IPv6 addresses a webhook takes [::1] alone");
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return refuse("a webhook's host is followed by ':' and its port alone");
            // "[::1]:" leaves an empty port, which the port check below refuses.
            port = authority.substr(close + 2);
            has_port = true;
        }
    } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        has_port = true;
    }
    if (host.empty() || host.size() > 253 || (host != "[::1]" && !std::all_of(host.begin(), host.end(), host_char)))
        return refuse("a webhook's host is a name or address of letters, digits, '-' and '.'");
    u.port = u.https ? 443 : 80;
    if (has_port) {
        int n = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
        // The five-digit limit still lets "00080" through as port 80.
        if (port.empty() || port.size() > 5 || ec != std::errc() || end != port.data() + port.size() || n < 1 ||
            n > 65535)
            return refuse("a webhook's port is a number from 1 to 65535");
        u.port = n;
    }
    if (!u.https && !loopback_host(host))
        return refuse("a webhook over http:// goes to this machine alone (127.0.0.1, localhost, [::1]): use https://");
    u.host = std::string(host);
    u.path = std::string(path);
    url = std::move(u);
    return true;
}

}  // namespace kivo

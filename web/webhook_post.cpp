/*
 * Makes one JSON POST for a webhook, over TLS with verification or over plain HTTP as the URL's
 * scheme says. It passes the caller's headers along with a fixed User-Agent and reduces the
 * outcome to a status.
 */
#include "web/webhook_post.h"

#include <httplib.h>

namespace kivo {

int post_webhook(const WebhookUrl& url, const std::string& body,
                 const std::vector<std::pair<std::string, std::string>>& headers) {
    // Only the bracketed loopback form is unwrapped for the client; other hosts go as given.
    const std::string host = url.host == "[::1]" ? "::1" : url.host;
    std::unique_ptr<httplib::ClientImpl> client;
    if (url.https) {
        auto ssl = std::make_unique<httplib::SSLClient>(host, url.port);
        ssl->enable_server_certificate_verification(true);
        client = std::move(ssl);
    } else {
        client = std::make_unique<httplib::ClientImpl>(host, url.port);
    }
    client->set_connection_timeout(10, 0);
    client->set_read_timeout(10, 0);
    client->set_write_timeout(10, 0);
    httplib::Headers h;
    for (const auto& [name, value] : headers) h.emplace(name, value);
    h.emplace("User-Agent", "kivod");
    const httplib::Result r = client->Post(url.path, h, body, "application/json");
    // An empty result (no connection, or a timeout) gives 0.
    return r ? r->status : 0;
}

}  // namespace kivo

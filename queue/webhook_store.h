// Webhook deliveries waiting to be posted, kept in the store so that a
// restart of kivod loses none, and the secret each webhook's address is
// signed with. A signing secret must be kept itself (an HMAC is made with
// it each time), so it lies in the store, which kivod alone reads: the
// state folder is 0700 and the web process may not open it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo {

struct WebhookDelivery {
    std::int64_t id = 0;
    std::string url;
    std::string what;  // for the log: "received/NAME"
    std::string body;  // the JSON posted
    std::int64_t created = 0;
    int tries = 0;
    std::int64_t next_try = 0;
};

// Every call may throw StoreError.
class WebhookStore {
public:
    virtual ~WebhookStore() = default;
    virtual std::int64_t add_delivery(const WebhookDelivery& delivery) = 0;
    // Deliveries due at `now`, the earliest first, at most `limit`.
    virtual std::vector<WebhookDelivery> due_deliveries(std::int64_t now, int limit) = 0;
    // When the next delivery is due.
    virtual std::optional<std::int64_t> next_delivery() = 0;
    virtual void delivery_tried(std::int64_t id, int tries, std::int64_t next_try) = 0;
    virtual void remove_delivery(std::int64_t id) = 0;
    // The secret an address's posts are signed with (made by kivoq webhook-secret).
    virtual void set_webhook_secret(const std::string& url, const std::string& secret) = 0;
    virtual std::optional<std::string> webhook_secret(const std::string& url) = 0;
};

}  // namespace kivo

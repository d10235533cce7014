// Webhook deliveries waiting to be posted, kept in the store so that a
// restart of kivod loses none, and the secret each webhook's address is
// signed with, and the webhook a job posts to when it ends. A secret
// belongs to a user and an address: a job's posts are signed with its
// owner's, a Route rule's with the one root or the group kivo made
// (owner webhook_route_owner). A signing secret must be kept itself (an HMAC is made with
// it each time), so it lies in the store, which kivod alone reads: the
// state folder is 0700 and the web process may not open it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo {

// The owner of the secrets the Route rules' posts are signed with.
inline constexpr std::int64_t webhook_route_owner = -1;

struct WebhookDelivery {
    std::int64_t id = 0;
    std::int64_t owner = webhook_route_owner;  // whose secret signs it: a job's owner, or the Route rules
    std::string url;
    std::string what;  // for the log: "received/NAME", "job/ID"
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
    // The secret `owner`'s posts to an address are signed with (made by
    // kivoq webhook-secret).
    virtual void set_webhook_secret(std::int64_t owner, const std::string& url, const std::string& secret) = 0;
    virtual std::optional<std::string> webhook_secret(std::int64_t owner, const std::string& url) = 0;
    // The address a job posts to when it ends (none: no webhook); kept
    // until the job is deleted, so that a job sent again tells its end again.
    virtual void set_job_webhook(std::int64_t job, const std::string& url) = 0;
    virtual std::optional<std::string> job_webhook(std::int64_t job) = 0;
};

}  // namespace kivo

// kivod's webhooks: a received fax that a Route rule sends to webhook:URL,
// and a job's end when the job was sent with a webhook, each become a
// delivery kept in the store (webhook_store.h), so that none is
// lost when kivod stops; each try is a POST made by a child of its own, so
// that a slow or silent receiver never holds up the loop. A try that fails
// is made again later (back-off, for a day), each one told in one line of
// the log.
//
// The POST carries a JSON body and two headers:
//   Kivo-Timestamp: SECONDS            (since the epoch, when it was signed)
//   Kivo-Signature: sha256=HEX         (HMAC-SHA-256 of "SECONDS.BODY")
// signed with the secret `kivoq webhook-secret URL` made for the address:
// a job's by its owner, a Route rule's by root or the group kivo. A post
// whose secret is not made yet waits, tried again as a failed one is.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "queue/queue.h"
#include "queue/webhook_store.h"
#include "service/received_fax.h"
#include "settings/webhook_url.h"

namespace kivo {

// A signing secret's random bytes (256 bits), written as lower-case hex.
inline constexpr std::size_t webhook_secret_bytes = 32;
// Tries under way at once.
inline constexpr std::size_t max_webhook_tries_at_once = 4;
// How long a delivery is tried.
inline constexpr std::int64_t webhook_give_up_seconds = 24 * 60 * 60;

// "sha256=" and the HMAC-SHA-256 of "TIMESTAMP.BODY" keyed by `secret`, in
// lower-case hex.
std::string webhook_signature(const std::string& secret, std::int64_t timestamp, const std::string& body);

// When a delivery made at `created` is tried again after its `tries`th
// failed try at `now`: 10 s, 30 s, 1, 2, 5, 10 and 30 minutes, then every
// hour; -1 once that would be more than a day after `created`.
std::int64_t webhook_retry_at(std::int64_t created, int tries, std::int64_t now);

// The JSON posted for a received fax: {"event": "fax.received", "fax":
// {...the record's fields, printable...}, "pdf": URL or null}. The PDF's
// URL is the web page's, which a key of scope faxes opens.
std::string received_fax_webhook_body(const std::string& name, const ReceivedFax& fax, const std::string& web_base);

// The JSON posted when a job ends: {"event": "job.ended", "job": {...as
// GET /api/jobs/ID shows it...}}. `state`: kivod's state folder.
std::string job_ended_webhook_body(const Job& job, const std::string& state);

// The POST itself, run in the child: the answer's HTTP status, or 0 when
// none came (no connection, a certificate refused, time out).
using WebhookPost = std::function<int(const WebhookUrl& url, const std::string& body,
                                      const std::vector<std::pair<std::string, std::string>>& headers)>;

// kivod's side of `kivoq webhook-secret URL`: a new secret for the asker's
// posts to the address (their jobs'), in `out.key_secret`, replacing the
// one before; told once, to the asker. Made by root or the group kivo, it
// signs the Route rules' posts to that address too.
struct Asking;
struct Answered;
void answer_webhook_secret(WebhookStore* store, const Asking& asking, Answered& out);

class Webhooks {
public:
    // `web_base`: "http://HOST:PORT" of the web page (empty: no link to a
    // PDF); `state`: kivod's state folder.
    Webhooks(WebhookStore* store, WebhookPost post, std::string web_base, std::string state = {});

    // A received fax for the webhook at `url` (a Route target): kept in
    // the store and tried at once.
    void fax_received(const std::string& url, const std::string& name, const ReceivedFax& fax);
    // A job ended: when it was sent with a webhook, its end is posted there,
    // signed with its owner's secret.
    void job_ended(const Job& job);
    // Starts the tries that are due.
    void run_due();
    // Milliseconds until the next try is due; -1 for none.
    int next_ms() const;
    // A child ended: true when it was a try's (its end logged, the
    // delivery removed or put off).
    bool child_ended(pid_t pid, int status);
    // No try is started from now on.
    void begin_stop() { stopping_ = true; }

private:
    void refresh_next();
    void start(const WebhookDelivery& d, std::int64_t now);
    void add(WebhookDelivery d);
    void failed(const WebhookDelivery& d, int tries, std::int64_t now, const std::string& why);

    WebhookStore* store_;
    WebhookPost post_;
    std::string web_base_;
    std::string state_;
    bool stopping_ = false;
    std::int64_t next_ = -1;                            // seconds; -1: none waiting
    std::map<pid_t, WebhookDelivery> running_;          // tries under way
};

}  // namespace kivo

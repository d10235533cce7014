/*
 * Keeps webhook deliveries in a store and posts each in a child process, signed with an
 * HMAC-SHA256 of its timestamp and body under its owner's secret. fax_received and job_ended build
 * a body and hand it to add, which stores it due at once and calls run_due. run_due starts due
 * deliveries up to max_webhook_tries_at_once, while next_ms tells the event loop when the earliest
 * is due. child_ended reads the child's exit status: a delivery is removed, and anything else goes
 * to failed, which sets the next try from retry_waits or gives up. next_ caches the earliest due
 * time and is refreshed after each change to the store.
 */
#include "service/webhooks.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>
#include <sys/wait.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/child_process.h"
#include "platform/wall_clock.h"
#include "queue/queue.h"
#include "service/job_api_json.h"
#include "service/log_line.h"
#include "service/requests.h"
#include "service/service_clock.h"

namespace kivo {

namespace {

// The waits after each failed try, in seconds; the last repeats.
constexpr std::int64_t retry_waits[] = {10, 30, 60, 120, 300, 600, 1800, 3600};
// A try's exit statuses: delivered, no answer, else the HTTP status's hundreds.
constexpr int try_delivered = 0, try_no_answer = 1;
// Longer than a try's connection and answer time-outs together.
constexpr std::int64_t try_guard_seconds = 120;

// Two lower-case hex digits a byte, high nibble first, so n bytes give 2n characters.
std::string hex(const unsigned char* data, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string clock_text(std::int64_t t) { return local_time_text(t, "%Y-%m-%d %H:%M:%S"); }

}  // namespace

// Signs "<timestamp>.<body>", so a receiver rebuilds the same text from the Kivo-Timestamp header
// and the raw body. An HMAC failure gives an empty string rather than an exception.
std::string webhook_signature(const std::string& secret, std::int64_t timestamp, const std::string& body) {
    const std::string signed_text = std::to_string(timestamp) + "." + body;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac, &length) == nullptr)
        return {};
    return "sha256=" + hex(mac, length);
}

// tries counts the tries made so far, clamped into the table: 0 or 1 waits 10 s, 3 waits 60 s, 8
// and beyond wait 3600 s. With created 0, now 86000 and tries 8, at is 89600, and -1 is returned
// if 89600 exceeds webhook_give_up_seconds.
std::int64_t webhook_retry_at(std::int64_t created, int tries, std::int64_t now) {
    constexpr int waits = static_cast<int>(std::size(retry_waits));
    const std::int64_t wait = retry_waits[std::clamp(tries, 1, waits) - 1];
    const std::int64_t at = now + wait;
    return at - created > webhook_give_up_seconds ? -1 : at;
}

std::string received_fax_webhook_body(const std::string& name, const ReceivedFax& fax, const std::string& web_base) {
    nlohmann::json record = received_fax_json(fax);
    record["id"] = name;
    // A pdf link needs both a PDF on the fax and a web base to build it from. Otherwise the field
    // is null.
    const bool pdf = !fax.pdf.empty() && !web_base.empty();
    const nlohmann::json body{{"event", "fax.received"},
                              {"fax", record},
                              {"pdf", pdf ? nlohmann::json(web_base + "/faxes/" + name + "/fax.pdf") : nullptr}};
    // Non-ASCII is escaped and invalid UTF-8 is replaced, so the body is ASCII and dumping does
    // not throw.
    return body.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string job_ended_webhook_body(const Job& job, const std::string& state) {
    const nlohmann::json body{{"event", "job.ended"}, {"job", job_api_json(job, state, "", "")}};
    return body.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

void answer_webhook_secret(WebhookStore* store, const Asking& a, Answered& out) {
    WebhookUrl url;
    std::string error;
    if (store == nullptr) {
        out.error = "kivod keeps no webhooks";
    } else if (!parse_webhook_url(a.webhook_url, url, error)) {
        out.error = error;
    } else {
        unsigned char raw[webhook_secret_bytes];
        std::size_t got = 0;
        // getrandom may fill fewer bytes than asked, so the loop asks for the rest until the whole
        // buffer is filled.
        while (got < sizeof raw) {
            const ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
            if (n > 0) got += static_cast<std::size_t>(n);
        }
        out.key_secret = hex(raw, sizeof raw);
        // Stored for the asker's uid, and for an admin also under webhook_route_owner, so
        // deliveries owned by either are signed with this same secret.
        store->set_webhook_secret(a.asker.uid, a.webhook_url, out.key_secret);
        if (a.asker.admin) store->set_webhook_secret(webhook_route_owner, a.webhook_url, out.key_secret);
        say("kivod: webhook %s: a new signing secret made by uid %u%s", a.webhook_url.c_str(), a.asker.uid,
            a.asker.admin ? " (its Route rules' too)" : "");
    }
}

Webhooks::Webhooks(WebhookStore* store, WebhookPost post, std::string web_base, std::string state)
    : store_(store), post_(std::move(post)), web_base_(std::move(web_base)), state_(std::move(state)) {
    refresh_next();
}

// -1 means nothing is due, which is also the case with no store. A store failure sets next_ a
// minute ahead, so run_due looks again then.
void Webhooks::refresh_next() {
    next_ = -1;
    if (store_ == nullptr) return;
    try {
        if (const std::optional<std::int64_t> at = store_->next_delivery()) next_ = *at;
    } catch (const StoreError& e) {
        say("kivod: webhooks: %s", e.what());
        next_ = now_seconds() + 60;
    }
}

void Webhooks::fax_received(const std::string& url, const std::string& name, const ReceivedFax& fax) {
    WebhookDelivery d;
    d.url = url;
    d.what = "received/" + name;
    // Without a store no body is built, and add only logs the delivery as not kept.
    if (store_ != nullptr) d.body = received_fax_webhook_body(name, fax, web_base_);
    add(std::move(d));
}

void Webhooks::job_ended(const Job& job) {
    if (store_ == nullptr) return;
    std::optional<std::string> url;
    try {
        url = store_->job_webhook(job.id);
    } catch (const StoreError& e) {
        say("kivod: webhook for job/%lld: not kept: %s", static_cast<long long>(job.id), e.what());
        return;
    }
    // Only a job with a webhook kept for its id gets a delivery. It is owned by the job's owner,
    // so start signs it with that user's secret.
    if (!url) return;
    WebhookDelivery d;
    d.owner = job.owner;
    d.url = *url;
    d.what = "job/" + std::to_string(job.id);
    d.body = job_ended_webhook_body(job, state_);
    add(std::move(d));
}

void Webhooks::add(WebhookDelivery d) {
    if (store_ == nullptr) {
        say("kivod: webhook %s for %s: not kept: kivod keeps no store for it", d.url.c_str(), d.what.c_str());
        return;
    }
    // A new delivery is due at once, and created anchors the give-up time in webhook_retry_at.
    d.created = now_seconds();
    d.next_try = d.created;
    try {
        d.id = store_->add_delivery(d);
    } catch (const StoreError& e) {
        say("kivod: webhook %s for %s: not kept: %s", d.url.c_str(), d.what.c_str(), e.what());
        return;
    }
    // refresh_next comes first because run_due returns early unless next_ is already due.
    refresh_next();
    run_due();
}

int Webhooks::next_ms() const {
    // -1 asks the loop for no timer: nothing is due, kivod is stopping, or every slot is taken
    // until a running try ends. The wait is clamped to between 0 and an hour, so a due time
    // already past gives 0.
    if (next_ < 0 || stopping_ || running_.size() >= max_webhook_tries_at_once) return -1;
    const std::int64_t ms = next_ * 1000 - now_ms();
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, 3600 * 1000));
}

void Webhooks::run_due() {
    if (store_ == nullptr || stopping_ || next_ < 0) return;
    const std::int64_t now = now_seconds();
    if (next_ > now) return;
    std::vector<WebhookDelivery> due;
    try {
        // Twice the slot count is fetched because deliveries already under way are skipped below.
        due = store_->due_deliveries(now, static_cast<int>(max_webhook_tries_at_once * 2));
    } catch (const StoreError& e) {
        say("kivod: webhooks: %s", e.what());
        return;
    }
    for (const WebhookDelivery& d : due) {
        if (running_.size() >= max_webhook_tries_at_once) break;
        // Matched by delivery id against the running children, so one delivery never has two tries
        // at once.
        const bool under_way = std::any_of(running_.begin(), running_.end(),
                                           [&d](const auto& r) { return r.second.id == d.id; });
        if (!under_way) start(d, now);
    }
    refresh_next();
}

void Webhooks::start(const WebhookDelivery& d, std::int64_t now) {
    // d.tries counts the earlier tries, so this try's number is one more.
    const int tries = d.tries + 1;
    WebhookUrl url;
    std::string error;
    std::optional<std::string> secret;
    try {
        // Only the secret of the post's owner signs it: a job's hook is
        // never signed with another user's.
        secret = store_->webhook_secret(d.owner, d.url);
        // Put off while the try is under way (it ends within its own
        // time-outs); its end removes it or sets its time. A kivod that
        // stops meanwhile finds it due again soon after its next start.
        store_->delivery_tried(d.id, tries, now + try_guard_seconds);
    } catch (const StoreError& e) {
        say("kivod: webhook %lld: %s", static_cast<long long>(d.id), e.what());
        return;
    }
    // The URL is parsed again at each try, so one that no longer parses counts as a failed try and
    // goes through the retry waits.
    if (!parse_webhook_url(d.url, url, error)) return failed(d, tries, now, error);
    if (!secret) return failed(d, tries, now, "no secret to sign with yet (kivoq webhook-secret URL makes one)");
    const std::vector<std::pair<std::string, std::string>> headers{
        {"Kivo-Timestamp", std::to_string(now)},
        {"Kivo-Signature", webhook_signature(*secret, now, d.body)},
    };
    const WebhookPost post = post_;
    const pid_t pid = start_child_process(ChildSetup{}, [&post, &url, &d, &headers] {
        // Without a post function the child exits as if there were no answer, since status 0 maps
        // to try_no_answer.
        const int status = post ? post(url, d.body, headers) : 0;
        if (status >= 200 && status < 300) return try_delivered;
        // A 2xx status exits 0 and no answer exits 1. Any other status exits its hundreds clamped
        // to 2..9: 404 exits 4, 302 exits 3, 150 exits 2 and 1000 exits 9.
        return status == 0 ? try_no_answer : std::clamp(status / 100, 2, 9);
    });
    if (pid < 0) return failed(d, tries, now, "no process for it");
    WebhookDelivery running = d;
    running.tries = tries;
    // Keyed by the child's pid so child_ended can find the delivery, with tries set to this try's
    // number.
    running_[pid] = std::move(running);
}

void Webhooks::failed(const WebhookDelivery& d, int tries, std::int64_t now, const std::string& why) {
    // A -1 from webhook_retry_at means the give-up time has passed, so the delivery is removed
    // instead of being rescheduled.
    const std::int64_t again = webhook_retry_at(d.created, tries, now);
    try {
        if (again < 0)
            store_->remove_delivery(d.id);
        else
            store_->delivery_tried(d.id, tries, again);
    } catch (const StoreError& e) {
        say("kivod: webhook %lld: %s", static_cast<long long>(d.id), e.what());
    }
    if (again < 0)
        say("kivod: webhook %lld (%s) to %s: try %d: %s; given up after a day", static_cast<long long>(d.id),
            d.what.c_str(), d.url.c_str(), tries, why.c_str());
    else
        say("kivod: webhook %lld (%s) to %s: try %d: %s; tried again at %s", static_cast<long long>(d.id),
            d.what.c_str(), d.url.c_str(), tries, why.c_str(), clock_text(again).c_str());
    refresh_next();
}

bool Webhooks::child_ended(pid_t pid, int status) {
    const auto it = running_.find(pid);
    if (it == running_.end()) return false;
    // The delivery is copied out before its entry is erased, which frees a slot for the next
    // run_due.
    const WebhookDelivery d = std::move(it->second);
    running_.erase(it);
    // A child ended by a signal has no exit code, so it reads as -1, an abnormal end.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == try_delivered) {
        try {
            store_->remove_delivery(d.id);
        } catch (const StoreError& e) {
            say("kivod: webhook %lld: %s", static_cast<long long>(d.id), e.what());
        }
        say("kivod: webhook %lld (%s) to %s: try %d: delivered", static_cast<long long>(d.id), d.what.c_str(),
            d.url.c_str(), d.tries);
        refresh_next();
        return true;
    }
    // Codes 2 to 9 name the status class, so code 4 reads as HTTP 4xx.
    const std::string why = code == try_no_answer ? std::string("no answer")
                            : code >= 2 && code <= 9 ? "HTTP " + std::to_string(code) + "xx"
                                                     : std::string("the try's process ended abnormally");
    // d.tries already holds this try's number, set in start.
    failed(d, d.tries, now_seconds(), why);
    return true;
}

}  // namespace kivo

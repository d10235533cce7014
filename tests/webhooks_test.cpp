// Webhooks: the addresses taken (https anywhere, http to this machine
// alone), the signature a receiver checks, the back-off for a day, and
// deliveries kept in the store: a failed try is put off and found again
// by a kivod started anew, a good one removes its delivery; a job's end
// posted to its own webhook, signed with its owner's secret alone.
#include "queue/sqlite_queue.h"
#include "service/requests.h"
#include "service/webhooks.h"
#include "settings/route_rules.h"
#include "settings/webhook_url.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

namespace kivo {
namespace {

TEST(WebhookUrlTest, HttpsAnywhereHttpToThisMachineAloneNothingElse) {
    // The cases give the rules. https goes to any host, with port 443 by default. Plain http is
    // taken only for 127.x.y.z written as four decimal parts, localhost or [::1], with port 80 by
    // default. Refused are user info, a port of 0, past 65535, empty or not all digits, an empty
    // host, spaces, commas, fragments, CR/LF, NUL or backslashes, an upper-case scheme, other
    // schemes and a URL past max_webhook_url.
    const struct {
        std::string text;
        bool taken;
        int port;
        // The request target as it will be sent, with its query kept and "/" when the URL has no
        // path.
        const char* path;
    } cases[] = {
        {"https://erp.example.org/hooks/fax", true, 443, "/hooks/fax"},
        {"https://erp.example.org:8443", true, 8443, "/"},
        {"https://erp.example.org/in?src=kivo&x=1", true, 443, "/in?src=kivo&x=1"},
        {"http://127.0.0.1:9000/hook", true, 9000, "/hook"},
        {"http://127.1.2.3/hook", true, 80, "/hook"},
        {"http://localhost:1/", true, 1, "/"},
        {"http://[::1]:8080/h", true, 8080, "/h"},
        {"http://erp.example.org/hook", false, 0, ""},
        {"http://10.0.0.1/hook", false, 0, ""},
        {"http://128.0.0.1/", false, 0, ""},
        {"http://127.0.0.1.evil.example/", false, 0, ""},
        {"http://127.0.0.256/", false, 0, ""},
        {"http://127.0.0/", false, 0, ""},
        {"http://0x7f.0.0.1/", false, 0, ""},
        {"http://localhost.example/", false, 0, ""},
        {"http://[::2]/", false, 0, ""},
        {"http://[::1/", false, 0, ""},
        {"http://[::1]x/", false, 0, ""},
        {"https://user:pw@erp.example.org/", false, 0, ""},
        {"https://erp.example.org@127.0.0.1/", false, 0, ""},
        {"https://erp.example.org:0/", false, 0, ""},
        {"https://erp.example.org:65536/", false, 0, ""},
        {"https://erp.example.org:/", false, 0, ""},
        {"https://erp.example.org:80x/", false, 0, ""},
        {"https:///path", false, 0, ""},
        {"https://erp.example.org/a b", false, 0, ""},
        {"https://erp.example.org/a,b", false, 0, ""},
        {"https://erp.example.org/a#frag", false, 0, ""},
        {"https://erp.example.org/a\r\nX-Injected: 1", false, 0, ""},
        {"https://erp.exa mple.org/", false, 0, ""},
        {"https://erp.example.org\\@127.0.0.1/", false, 0, ""},
        {std::string("https://erp.example.org/\0x", 26), false, 0, ""},
        {"ftp://erp.example.org/", false, 0, ""},
        {"HTTPS://erp.example.org/", false, 0, ""},
        {"file:///etc/passwd", false, 0, ""},
        {"", false, 0, ""},
        {"https://erp.example.org/" + std::string(max_webhook_url, 'a'), false, 0, ""},
    };
    for (const auto& c : cases) {
        WebhookUrl url;
        std::string error;
        EXPECT_EQ(parse_webhook_url(c.text, url, error), c.taken) << c.text;
        if (c.taken) {
            EXPECT_EQ(url.port, c.port) << c.text;
            EXPECT_EQ(url.path, c.path) << c.text;
        } else {
            // A refusal must carry a reason. The reason must hold no CR, LF or ESC, so it stays
            // one line even when the refused URL holds them.
            EXPECT_FALSE(error.empty()) << c.text;
            EXPECT_EQ(error.find_first_of("\r\n\x1b"), std::string::npos) << error;
        }
    }
    RouteRule rule;
    std::string error;
    // A Route rule can name a webhook target beside a mail target. The webhook target comes first
    // in targets.
    EXPECT_TRUE(parse_route_rule("* -> webhook:https://erp.example.org/fax, mail:desk@example.org", rule, error))
        << error;
    ASSERT_EQ(rule.targets.size(), 2u);
    EXPECT_EQ(rule.targets[0].kind, RouteTarget::Kind::webhook);
    // The same URL rules apply inside a Route rule, and the error points at the webhook: target.
    EXPECT_FALSE(parse_route_rule("* -> webhook:http://erp.example.org/fax", rule, error));
    EXPECT_NE(error.find("webhook:"), std::string::npos) << error;
}

TEST(WebhookTest, SignatureIsTheHmacOfTimestampDotBody) {
    // As Python's hmac.new(b"secret", b'1765700000.{"event":"fax.received"}', hashlib.sha256) makes it.
    EXPECT_EQ(webhook_signature("secret", 1765700000, R"({"event":"fax.received"})"),
              "sha256=5beee216ed08fe07e3a8831aa278ffa2a0ca0b736b8d5648dd6bc2bb393c4ac3");
    // The same inputs give the same signature. Moving the timestamp by one, changing one letter's
    // case in the secret, or adding one space to the body each give a different one.
    const std::string sig = webhook_signature("secret", 1765700000, R"({"event":"fax.received"})");
    EXPECT_EQ(sig, webhook_signature("secret", 1765700000, R"({"event":"fax.received"})"));
    EXPECT_NE(sig, webhook_signature("secret", 1765700001, R"({"event":"fax.received"})"));
    EXPECT_NE(sig, webhook_signature("secreT", 1765700000, R"({"event":"fax.received"})"));
    EXPECT_NE(sig, webhook_signature("secret", 1765700000, R"({"event":"fax.received" })"));
}

TEST(WebhookTest, TriesAreSpacedOutAndGivenUpAfterADay) {
    // webhook_retry_at takes the delivery's creation time, the try count and the time now, and
    // returns an absolute time.
    const std::int64_t t0 = 1'000'000;
    // A first failed try at t0 waits 10 s, and a second try 10 s later waits 30 s.
    EXPECT_EQ(webhook_retry_at(t0, 1, t0), t0 + 10);
    EXPECT_EQ(webhook_retry_at(t0, 2, t0 + 10), t0 + 40);
    // An 8th try at t0 + 5000 is put off 3600 s from now, and so is a 30th.
    EXPECT_EQ(webhook_retry_at(t0, 8, t0 + 5000), t0 + 8600);
    EXPECT_EQ(webhook_retry_at(t0, 30, t0 + 10000), t0 + 13600) << "every hour after the last wait";
    // -1 means no further try: here a 40th try 100 s before webhook_give_up_seconds have passed
    // since t0.
    EXPECT_EQ(webhook_retry_at(t0, 40, t0 + webhook_give_up_seconds - 100), -1);
}

class WebhooksTest : public ::testing::Test {
protected:
    test::TempDir dir;
    // Held by unique_ptr so that a test can drop the store and reopen the same file, as a
    // restarted kivod would.
    std::unique_ptr<SqliteQueue> store = std::make_unique<SqliteQueue>(dir.path() + "queue.db");
    const std::string url = "http://127.0.0.1:9/hook";

    // Posts as a receiver answering `status`, writing what came to a file.
    WebhookPost receiver(int status) {
        const std::string file = dir.path() + "posted";
        // The file is how the result gets back to the test: each post rewrites it as headers, then
        // a blank line, then the body. The returned status is the receiver's answer.
        return [status, file](const WebhookUrl&, const std::string& body,
                              const std::vector<std::pair<std::string, std::string>>& headers) {
            std::ofstream out(file);
            for (const auto& [name, value] : headers) out << name << ": " << value << "\n";
            out << "\n" << body;
            return status;
        };
    }
    // The signature header and the body the receiver got (both empty: none came).
    std::pair<std::string, std::string> posted() const {
        std::ifstream in(dir.path() + "posted");
        std::string line, timestamp, signature, body;
        while (std::getline(in, line) && !line.empty()) {
            // 16 is the length of "Kivo-Timestamp: " and of "Kivo-Signature: ".
            if (line.rfind("Kivo-Timestamp: ", 0) == 0) timestamp = line.substr(16);
            if (line.rfind("Kivo-Signature: ", 0) == 0) signature = line.substr(16);
        }
        // Reading up to a NUL takes the rest of the file as the body.
        std::getline(in, body, '\0');
        // Gives back the text the signature covers, timestamp "." body, so the caller can check it
        // with webhook_signature.
        return {signature, timestamp.empty() ? std::string() : timestamp + "." + body};
    }
    // Waits for the try's child and hands its end to `hooks`.
    static void reap(Webhooks& hooks) {
        int status = 0;
        // -1 waits for any child. child_ended must then claim the pid as one of this hooks' tries.
        const pid_t pid = waitpid(-1, &status, 0);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(hooks.child_ended(pid, status));
    }
};

TEST_F(WebhooksTest, AFailedTryIsKeptForTheNextStartAndAGoodOneSignedAndRemoved) {
    ReceivedFax fax;
    fax.time = "2026-12-13T07:49:05";
    // An escape sequence from the far end, which must come out escaped in the JSON.
    fax.remote_id = "ACME\x1b[2J";
    fax.pages = 2;
    fax.pdf = "fax.pdf";
    // A received fax is posted under the Route rules' owner, so its secret is set under
    // webhook_route_owner.
    store->set_webhook_secret(webhook_route_owner, url, "s3cret");
    {
        // The block ends this Webhooks before the store is reopened. The base URL becomes the
        // start of the pdf link.
        Webhooks hooks(store.get(), receiver(500), "http://127.0.0.1:8460");
        hooks.fax_received(url, "2026-12-13_074905", fax);
        reap(hooks);
    }
    // INT64_MAX as the time makes every kept delivery count as due, whatever its next try. At most
    // 10 are returned.
    std::vector<WebhookDelivery> kept = store->due_deliveries(INT64_MAX, 10);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].tries, 1);
    EXPECT_GT(kept[0].next_try, kept[0].created) << "put off after the failed try";

    // kivod again: the delivery is found in the store; made due now.
    store = std::make_unique<SqliteQueue>(dir.path() + "queue.db");
    // Per the following line, this keeps the delivery at one try and moves its next try to time 0,
    // so the new Webhooks finds it due at once.
    store->delivery_tried(kept[0].id, 1, 0);
    Webhooks hooks(store.get(), receiver(204), "http://127.0.0.1:8460");
    // 0: a delivery is due now. The -1 below: none is left.
    EXPECT_EQ(hooks.next_ms(), 0);
    hooks.run_due();
    reap(hooks);
    EXPECT_TRUE(store->due_deliveries(INT64_MAX, 10).empty()) << "delivered: removed";
    EXPECT_EQ(hooks.next_ms(), -1);

    std::ifstream in(dir.path() + "posted");
    std::string line, timestamp, signature, body;
    while (std::getline(in, line) && !line.empty()) {
        if (line.rfind("Kivo-Timestamp: ", 0) == 0) timestamp = line.substr(16);
        if (line.rfind("Kivo-Signature: ", 0) == 0) signature = line.substr(16);
    }
    std::getline(in, body, '\0');
    // The timestamp header and the body must reproduce the signature with the route secret.
    EXPECT_EQ(signature, webhook_signature("s3cret", std::stoll(timestamp), body));
    const nlohmann::json j = nlohmann::json::parse(body);
    EXPECT_EQ(j["event"], "fax.received");
    EXPECT_EQ(j["fax"]["id"], "2026-12-13_074905");
    // The link is the base URL followed by /faxes/<fax id>/fax.pdf.
    EXPECT_EQ(j["pdf"], "http://127.0.0.1:8460/faxes/2026-12-13_074905/fax.pdf");
    EXPECT_EQ(body.find('\x1b'), std::string::npos) << "the far end's bytes escaped in the JSON";
}

TEST_F(WebhooksTest, WithoutASecretNothingIsPostedAndTheDeliveryWaits) {
    // No secret is set for this URL, so the try is counted and put off without a post. The next_ms
    // check then finds it later than now.
    Webhooks hooks(store.get(), receiver(200), "");
    hooks.fax_received(url, "2026-12-13_074905", ReceivedFax{});
    const std::vector<WebhookDelivery> kept = store->due_deliveries(INT64_MAX, 10);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].tries, 1);
    EXPECT_GT(hooks.next_ms(), 0);
    // No file means the receiver was never called.
    EXPECT_FALSE(std::ifstream(dir.path() + "posted").good());

}

TEST_F(WebhooksTest, ASecretIsTheAskersOwnAndTheKivoGroupsSignsTheRouteRulesToo) {
    const struct {
        Peer asker;
        std::string url;
        bool made;
        // made says whether a secret is given at all.
        bool route;  // the Route rules' secret made too
    } cases[] = {
        {Peer{1001, false}, url, true, false},
        {Peer{0, true}, url, true, true},
        {Peer{1002, true}, "https://erp.example.org/fax", true, true},
        {Peer{1001, false}, "http://example.org/", false, false},
        {Peer{1001, false}, "", false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh database per case, so a secret from an earlier case cannot satisfy this one.
        store = std::make_unique<SqliteQueue>(dir.path() + "secrets" + std::to_string(++n) + ".db");
        Asking a;
        a.what = Ask::webhook_secret;
        a.webhook_url = c.url;
        a.asker = c.asker;
        Answered out;
        answer_webhook_secret(store.get(), a, out);
        EXPECT_EQ(out.error.empty(), c.made) << c.asker.uid << " " << c.url << ": " << out.error;
        if (!c.made) continue;
        // The secret comes back as text of two characters per byte, webhook_secret_bytes bytes in
        // all.
        EXPECT_EQ(out.key_secret.size(), 2 * webhook_secret_bytes);
        EXPECT_EQ(store->webhook_secret(c.asker.uid, c.url), out.key_secret);
        // Stored under the asker's uid alone: the next uid finds nothing.
        EXPECT_EQ(store->webhook_secret(c.asker.uid + 1, c.url), std::nullopt) << "not another user's";
        EXPECT_EQ(store->webhook_secret(webhook_route_owner, c.url).has_value(), c.route) << c.asker.uid;
    }
}

// A job's end goes to its own webhook, signed with its owner's secret:
// another user's or the Route rules' for the same address never sign it,
// the post waits until the owner makes one.
TEST_F(WebhooksTest, AJobsEndIsPostedSignedWithItsOwnersSecretAlone) {
    const std::int64_t now = 1'765'700'000;
    // Reserve, submit and cancel leave a job in the cancelled state. Its recipient carries an
    // escape sequence.
    const auto ended_job = [this, now](std::uint32_t owner) {
        const std::int64_t id = store->reserve(owner, now);
        NewJob job;
        job.number = "5550100";
        job.owner = owner;
        job.pages = 2;
        job.recipient = "Desk\x1b[2J";
        store->submit(id, job, now);
        store->cancel(id, now);
        return *store->job(id);
    };
    // Two jobs of the same owner. Only the first is given a webhook.
    const Job job = ended_job(1001), quiet = ended_job(1001);
    store->set_job_webhook(job.id, url);
    // Secrets of another user and of the Route rules for the very same URL, neither of which may
    // sign 1001's job.
    store->set_webhook_secret(1002, url, "theirs");
    store->set_webhook_secret(webhook_route_owner, url, "routes");

    Webhooks hooks(store.get(), receiver(204), "", dir.path());
    hooks.job_ended(quiet);
    EXPECT_TRUE(store->due_deliveries(INT64_MAX, 10).empty()) << "a job without a webhook posts nothing";
    hooks.job_ended(job);
    std::vector<WebhookDelivery> kept = store->due_deliveries(INT64_MAX, 10);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].owner, 1001);
    EXPECT_EQ(kept[0].tries, 1) << "tried once, waiting for its owner's secret";
    // An empty signature means the receiver's file was never written.
    EXPECT_EQ(posted().first, "") << "never signed with another's secret";

    store->set_webhook_secret(1001, url, "mine");
    // The owner's own secret now exists, and the delivery is made due at once for a fresh
    // Webhooks.
    store->delivery_tried(kept[0].id, 1, 0);
    Webhooks again(store.get(), receiver(204), "", dir.path());
    again.run_due();
    reap(again);
    EXPECT_TRUE(store->due_deliveries(INT64_MAX, 10).empty()) << "delivered: removed";
    const auto [signature, signed_text] = posted();
    // The first dot ends the timestamp, which is only digits. The rest is the body exactly as
    // posted.
    const std::size_t dot = signed_text.find('.');
    ASSERT_NE(dot, std::string::npos);
    const std::string body = signed_text.substr(dot + 1);
    EXPECT_EQ(signature, webhook_signature("mine", std::stoll(signed_text.substr(0, dot)), body));
    const nlohmann::json j = nlohmann::json::parse(body);
    EXPECT_EQ(j["event"], "job.ended");
    EXPECT_EQ(j["job"]["id"], job.id);
    // The job was cancelled by the helper, and its state is reported as "cancelled".
    EXPECT_EQ(j["job"]["state"], "cancelled");
    EXPECT_EQ(j["job"]["pages"], 2);
    EXPECT_EQ(j["job"]["number"], "5550100");
    EXPECT_EQ(body.find('\x1b'), std::string::npos) << "control bytes escaped";
}

}  // namespace
}  // namespace kivo

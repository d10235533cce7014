// API keys: the Authorization header and the scope list read strictly, the
// store keeping a key's hash alone (found by it, revoked by its owner only,
// kept across a restart), kivod's answers to key requests, kivoq's words,
// and which addresses of the web API a key opens.
#include "queue/sqlite_queue.h"
#include "service/api_keys.h"
#include "service/key_command.h"
#include "service/messages.h"
#include "service/requests.h"
#include "support/temp_dir.h"
#include "web/api_key_access.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>

namespace kivo {
namespace {

const std::string good_key = "kivo_" + std::string(64, 'a');

TEST(ApiKeyTest, BearerHeaderGivesTheKeyOnlyWhenWhollyInForm) {
    const struct {
        std::string header;
        bool taken;
    } cases[] = {
        {"Bearer " + good_key, true},
        {"bearer " + good_key, true},
        {"BEARER    " + good_key, true},
        {"Bearer", false},
        {"Bearer ", false},
        {"Bearer" + good_key, false},
        {"Bearer\t" + good_key, false},
        {"Basic " + good_key, false},
        {"Bearer " + good_key + " ", false},
        {"Bearer " + good_key + "0", false},
        {"Bearer " + good_key.substr(0, good_key.size() - 1), false},
        {"Bearer kivo_" + std::string(64, 'A'), false},
        {"Bearer kivo-" + std::string(64, 'a'), false},
        {"Bearer " + std::string(200, ' ') + good_key, false},
        {"Bearer " + good_key + std::string("\0", 1), false},
        {"Bearer " + std::string("kivo_") + std::string(63, 'a') + "\n", false},
        {"", false},
        {good_key, false},
    };
    for (const auto& c : cases) {
        const std::optional<std::string> key = bearer_key(c.header);
        EXPECT_EQ(key.has_value(), c.taken) << c.header;
        if (key) {
            EXPECT_EQ(*key, good_key);
        }
    }
}

TEST(ApiKeyTest, ScopeListsAreReadStrictly) {
    const struct {
        const char* text;
        unsigned scopes;  // 0: refused
    } cases[] = {
        {"send", api_scope_send},
        {"jobs, send", api_scope_send | api_scope_jobs},
        {" faxes ,jobs,send ", api_scopes_all},
        {"", 0},
        {",", 0},
        {"send,", 0},
        {"send,,jobs", 0},
        {"send,send", 0},
        {"Send", 0},
        {"print", 0},
        {"send\njobs", 0},
        {"send;jobs", 0},
    };
    for (const auto& c : cases) {
        unsigned scopes = 0;
        std::string error;
        EXPECT_EQ(parse_api_scopes(c.text, scopes, error), c.scopes != 0) << c.text;
        if (c.scopes != 0) {
            EXPECT_EQ(scopes, c.scopes) << c.text;
        } else {
            EXPECT_FALSE(error.empty()) << c.text;
        }
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
    }
    unsigned scopes = 0;
    std::string error;
    EXPECT_FALSE(parse_api_scopes(std::string(max_api_scope_text + 1, ' ') + "send", scopes, error));
    EXPECT_EQ(api_scopes_text(api_scope_faxes | api_scope_send), "send,faxes");
}

TEST(ApiKeyTest, KeysAreRandomAndStoredByTheirHash) {
    const std::string a = new_api_key(), b = new_api_key();
    EXPECT_TRUE(is_api_key(a));
    EXPECT_NE(a, b);
    EXPECT_TRUE(is_api_key_hash(api_key_hash(a)));
    EXPECT_NE(api_key_hash(a), api_key_hash(b));
    // SHA-256 of "abc" (FIPS 180-2, appendix B.1).
    EXPECT_EQ(api_key_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

ApiKey key_id(std::int64_t id) {
    ApiKey k;
    k.id = id;
    return k;
}

class ApiKeyStoreTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::unique_ptr<SqliteQueue> store = std::make_unique<SqliteQueue>(dir.path() + "queue.db");

    Answered ask(Ask what, std::uint32_t uid, ApiKey key = {}, std::string hash = {}) {
        Asking a;
        a.what = what;
        a.asker = Peer{uid, false};
        a.key = std::move(key);
        a.key_hash = std::move(hash);
        Answered out;
        answer_key_request(store.get(), a, out);
        return out;
    }
};

TEST_F(ApiKeyStoreTest, AKeyIsMadeOnceFoundByItsHashAndRevokedByItsOwnerOnly) {
    const Answered made = ask(Ask::key_create, 1001, ApiKey{0, 0, "ERP", api_scope_send, 0});
    ASSERT_EQ(made.error, "");
    ASSERT_TRUE(is_api_key(made.key_secret));
    EXPECT_EQ(made.key.owner, 1001u);

    // Only the hash is in the store's file.
    store.reset();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() + "queue.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT hash FROM api_keys", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), api_key_hash(made.key_secret));
    sqlite3_finalize(s);
    sqlite3_close(db);
    store = std::make_unique<SqliteQueue>(dir.path() + "queue.db");

    const Answered found = ask(Ask::key_check, 0, {}, api_key_hash(made.key_secret));
    ASSERT_TRUE(found.user.has_value());
    EXPECT_EQ(found.user->uid, 1001u);
    EXPECT_EQ(found.key.scopes, api_scope_send);
    for (const std::string& hash : {api_key_hash(new_api_key()), std::string("not a hash"), std::string()})
        EXPECT_FALSE(ask(Ask::key_check, 0, {}, hash).user.has_value()) << hash;

    const Answered listed = ask(Ask::key_list, 1001);
    ASSERT_EQ(listed.keys.size(), 1u);
    EXPECT_EQ(listed.keys[0].name, "ERP");
    EXPECT_TRUE(ask(Ask::key_list, 1002).keys.empty());

    EXPECT_NE(ask(Ask::key_revoke, 1002, key_id(made.key.id)).error, "") << "another user's key";
    EXPECT_EQ(ask(Ask::key_revoke, 1001, key_id(made.key.id)).error, "");
    EXPECT_FALSE(ask(Ask::key_check, 0, {}, api_key_hash(made.key_secret)).user.has_value());
    EXPECT_NE(ask(Ask::key_revoke, 1001, key_id(made.key.id)).error, "") << "revoked already";
}

TEST_F(ApiKeyStoreTest, CreationRefusesNoScopeABadNameAndKeysBeyondTheShare) {
    EXPECT_NE(ask(Ask::key_create, 1001, ApiKey{0, 0, "", 0, 0}).error, "");
    EXPECT_NE(ask(Ask::key_create, 1001, ApiKey{0, 0, "", 64, 0}).error, "");
    EXPECT_NE(ask(Ask::key_create, 1001, ApiKey{0, 0, "a\x1b[2Jb", api_scope_jobs, 0}).error, "");
    EXPECT_NE(ask(Ask::key_create, 1001, ApiKey{0, 0, std::string(max_api_key_name + 1, 'n'), api_scope_jobs, 0}).error,
              "");
    for (std::size_t i = 0; i < max_api_keys_per_user; ++i)
        ASSERT_EQ(ask(Ask::key_create, 1001, ApiKey{0, 0, "", api_scope_jobs, 0}).error, "");
    EXPECT_NE(ask(Ask::key_create, 1001, ApiKey{0, 0, "", api_scope_jobs, 0}).error, "");
    EXPECT_EQ(ask(Ask::key_create, 1002, ApiKey{0, 0, "", api_scope_jobs, 0}).error, "") << "another user's share";
    Asking a;
    a.what = Ask::key_list;
    Answered out;
    answer_key_request(nullptr, a, out);
    EXPECT_NE(out.error, "") << "no store: refused";
}

TEST(ApiKeyTest, KivoqKeyWordsBecomeRequestsThatKivodReadsBack) {
    const struct {
        std::vector<std::string> words;
        const char* op;  // nullptr: refused
    } cases[] = {
        {{"create"}, "key_create"},
        {{"create", "--scope", "faxes", "--name", "ticket system"}, "key_create"},
        {{"list"}, "key_list"},
        {{"revoke", "17"}, "key_revoke"},
        {{}, nullptr},
        {{"make"}, nullptr},
        {{"create", "--scope"}, nullptr},
        {{"create", "--scope", "send", "--scope", "jobs"}, nullptr},
        {{"create", "--scope", "all"}, nullptr},
        {{"create", "--name", "a\tb"}, nullptr},
        {{"create", "extra"}, nullptr},
        {{"list", "all"}, nullptr},
        {{"revoke"}, nullptr},
        {{"revoke", "0"}, nullptr},
        {{"revoke", "07"}, nullptr},
        {{"revoke", "-1"}, nullptr},
        {{"revoke", "99999999999999999999"}, nullptr},
        {{"revoke", "1", "2"}, nullptr},
    };
    for (const auto& c : cases) {
        std::string error;
        const std::optional<Request> r = key_request(c.words, error);
        const std::string shown = c.words.empty() ? "(none)" : c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : "");
        ASSERT_EQ(r.has_value(), c.op != nullptr) << shown << ": " << error;
        if (!r) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(r->op, c.op);
        Request back;
        ASSERT_TRUE(read_request(request_json(*r).dump(), back, error)) << error;
        EXPECT_EQ(back.op, r->op);
        EXPECT_EQ(back.scope, r->scope);
        EXPECT_EQ(back.name, r->name);
        EXPECT_EQ(back.key, r->key);
    }
    std::string error;
    EXPECT_EQ(key_request({"create"}, error)->scope, "send,jobs") << "the default scope";
    Request r;
    for (const char* payload : {R"({"op":"key_revoke"})", R"({"op":"key_revoke","key":0})",
                                R"({"op":"key_revoke","key":"1"})", R"({"op":"key_create"})",
                                R"({"op":"key_create","scope":7})"})
        EXPECT_FALSE(read_request(payload, r, error)) << payload;
}

TEST(ApiKeyTest, AKeyOpensTheJobAndFaxAddressesOfItsScopeAlone) {
    const struct {
        const char* method;
        const char* path;
        unsigned scope;
    } cases[] = {
        {"POST", "/api/jobs", api_scope_send},
        {"GET", "/api/jobs", api_scope_jobs},
        {"GET", "/api/jobs/12", api_scope_jobs},
        {"GET", "/api/jobs/12/proof.pdf", api_scope_jobs},
        {"GET", "/api/faxes", api_scope_faxes},
        {"GET", "/faxes/2026-12-13_074905/fax.pdf", api_scope_faxes},
        {"POST", "/api/jobs/12/cancel", 0},
        {"POST", "/api/faxes/2026-12-13_074905/delete", 0},
        {"GET", "/api/jobs/", 0},
        {"GET", "/faxes/", 0},
        {"GET", "/api/jobsx", 0},
        {"GET", "/api/events", 0},
        {"GET", "/api/log", 0},
        {"GET", "/", 0},
        {"POST", "/api/previews", 0},
        {"PUT", "/api/jobs", 0},
        {"get", "/api/jobs", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(api_key_scope_for(c.method, c.path), c.scope) << c.method << " " << c.path;
}

}  // namespace
}  // namespace kivo

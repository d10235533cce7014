/*
 * Reads the words after "kivoq key" into a Request whose op is "key_" plus the first word, and
 * turns a key_list answer into printable lines. list takes no more words. revoke takes exactly one
 * positive decimal ID. create takes only --scope and --name, each at most once and each followed
 * by a value. The scope and name are then checked by the api_keys helpers. Errors show the
 * offending word through printable, in quotes.
 */
#include "service/key_command.h"

#include <cerrno>
#include <cstdlib>

#include "platform/wall_clock.h"
#include "service/api_keys.h"
#include "service/log_line.h"

namespace kivo {

using nlohmann::json;

namespace {

// The scopes of a key made without --scope: sending and reading its jobs.
constexpr const char* default_scope = "send,jobs";

std::string quoted(const std::string& word) { return "\"" + printable(word) + "\""; }

}  // namespace

std::optional<Request> key_request(const std::vector<std::string>& words, std::string& error) {
    // The lambda returns nullopt, which converts to an empty optional<Request> at each `return
    // refuse(...)`.
    const auto refuse = [&error](const std::string& why) {
        error = why;
        return std::nullopt;
    };
    if (words.empty()) return refuse("key needs create, list or revoke");
    Request r;
    r.op = "key_" + words[0];
    if (r.op == "key_list") {
        if (words.size() == 1) return r;
        return refuse("key list takes nothing more, not " + quoted(words[1]));
    }
    if (r.op == "key_revoke") {
        if (words.size() != 2) return refuse(words.size() < 2 ? "key revoke needs the key's ID (kivoq key list shows it)"
                                                              : quoted(words[2]) + " is one word too many");
        const std::string& id = words[1];
        char* end = nullptr;
        errno = 0;
        const long long n = std::strtoll(id.c_str(), &end, 10);
        // Checking the first character refuses what strtoll would accept, such as leading spaces,
        // "+" and "0". errno catches overflow, and `*end` catches a tail such as "12x".
        if (id.empty() || id[0] < '1' || id[0] > '9' || errno != 0 || *end != '\0' || n < 1)
            return refuse(quoted(id) + " is no key's ID (kivoq key list shows them)");
        r.key = n;
        return r;
    }
    if (r.op != "key_create") return refuse(quoted(words[0]) + " is not create, list or revoke");
    bool scope = false, name = false;
    // The scope is set before the loop, so a create without --scope checks and sends "send,jobs".
    r.scope = default_scope;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w != "--scope" && w != "--name") return refuse(quoted(w) + " is not an option of key create");
        bool& given = w == "--scope" ? scope : name;
        if (given) return refuse(w + " is given twice");
        if (i + 1 >= words.size()) return refuse(w + (w == "--scope" ? " needs send, jobs or faxes" : " needs a name"));
        given = true;
        (w == "--scope" ? r.scope : r.name) = words[++i];
    }
    unsigned bits = 0;
    // `bits` is not used further; parse_api_scopes fills `error` itself, so no refuse wrapper is
    // needed.
    if (!parse_api_scopes(r.scope, bits, error)) return std::nullopt;
    if (std::string why = api_key_name_error(r.name); !why.empty()) return refuse(why);
    return r;
}

bool key_list_lines(const json& answer, std::vector<std::string>& lines) {
    if (!answer.is_object()) return false;
    const auto list = answer.find("keys");
    // A list longer than max_api_keys_per_user is treated as an answer not understood.
    if (list == answer.end() || !list->is_array() || list->size() > max_api_keys_per_user) return false;
    std::vector<std::string> out;
    for (const json& j : *list) {
        const std::optional<ApiKey> k = api_key_from_json(j);
        // One key that cannot be read fails the whole answer; `lines` is set only after every key
        // has been read.
        if (!k) return false;
        out.push_back(std::to_string(k->id) + "\t" + api_scopes_text(k->scopes) + "\t" +
                      local_time_text(k->created, "%Y-%m-%d %H:%M") + "\t" + printable(k->name));
    }
    lines = std::move(out);
    return true;
}

}  // namespace kivo

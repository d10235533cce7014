/*
 * Talks to kivod over one socket that carries newline-delimited JSON. call tags each request with
 * a fresh id, registers a promise under mutex_ and sends the line. The reader thread that start
 * launches splits the incoming lines, hands push lines to on_push_, and fulfils the promise whose
 * id an answer carries. When the socket ends, every pending promise gets nullopt and on_closed_
 * runs. The typed methods build requests, add the web user's asker fields and check each answer
 * field, turning anything malformed into nullopt.
 */
#include "web/service_link.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "service/address_book_json.h"
#include "service/api_keys.h"
#include "service/job_json.h"
#include "service/json_fields.h"
#include "service/messages.h"

namespace kivo {

using nlohmann::json;

namespace {

// Lines carry what browsers sent (file names): bytes that are not UTF-8
// are replaced rather than ending the request.
std::string line_of(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; }

// A preparation's answer, each field checked: one of the wrong type is
// told as a failure, not thrown.
Prepared prepared_of(const json& j) {
    std::int64_t job = 0, pages = 0;
    std::string refused, error;
    // job and pages may be absent. pages is bounded by INT32_MAX, so the cast below fits.
    if (!read_int_field(j, "job", 0, INT64_MAX, false, job, error) ||
        !read_int_field(j, "pages", 0, INT32_MAX, false, pages, error) ||
        !read_string_field(j, "error", max_name_length, false, refused, error))
        return Prepared{0, 0, "kivod's answer is not understood"};
    return Prepared{job, static_cast<int>(pages), refused};
}

}  // namespace

ServiceLink::ServiceLink(int fd, std::function<void()> on_closed) : fd_(fd), on_closed_(std::move(on_closed)) {}

void ServiceLink::start() {
    // Until start runs, nothing reads the socket, so no call's future is set.
    reader_ = std::thread([this] { read_loop(); });
}

ServiceLink::~ServiceLink() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // read_loop copies on_closed_ under this mutex, so clearing it here stops the callback
        // from running for a close caused by destruction.
        on_closed_ = nullptr;  // closed here, not by kivod
    }
    // Shutting down wakes the reader's blocking read with end of stream, so join returns. The
    // descriptor is closed only afterwards, so the reader never touches a reused one.
    shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    close(fd_);
}

void ServiceLink::hello(const json& line) { send_line(line); }

bool ServiceLink::send_line(const json& line) {
    const std::string text = line_of(line);
    // write_mutex_ keeps lines from different threads from interleaving, and the loop finishes
    // partial sends.
    std::lock_guard<std::mutex> lock(write_mutex_);
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t w = send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        // A send that returns zero or fails ends the attempt with false.
        if (w <= 0) return false;
        rest.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
}

std::optional<json> ServiceLink::call(json request, const std::function<bool()>& gone) {
    std::future<std::optional<json>> answer;
    std::int64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return std::nullopt;
        // The promise is registered before the send, so an answer that arrives at once still finds
        // it.
        id = ++next_id_;
        request["id"] = id;
        answer = pending_[id].get_future();
    }
    // A request that could not be written is answered when the reader
    // finds the link closed.
    send_line(request);
    if (gone) {
        // Polled every 250 ms so the caller's gone check runs while kivod works.
        while (answer.wait_for(std::chrono::milliseconds(250)) != std::future_status::ready) {
            if (!gone()) continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Answered meanwhile: taken as it is.
                if (pending_.count(id) == 0) break;
                // Erased first, so a late answer finds no promise and read_loop drops it.
                pending_.erase(id);
                // A closed link needs no abandon line.
                if (closed_) return std::nullopt;
            }
            // Its answer, when it comes, finds no one and is dropped; the
            // abandon's own answer too.
            std::int64_t abandon_id = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                abandon_id = ++next_id_;
            }
            // The abandon gets its own id but no promise, so its answer is dropped too.
            send_line(json{{"id", abandon_id}, {"op", "abandon"}, {"request", id}});
            return std::nullopt;
        }
    }
    // With no gone check, this blocks until the answer comes or the link closes and yields
    // nullopt.
    return answer.get();
}

void ServiceLink::read_loop() {
    std::string in;
    char chunk[16384];
    while (true) {
        const ssize_t r = read(fd_, chunk, sizeof chunk);
        if (r < 0 && errno == EINTR) continue;
        // End of stream or an error ends the loop.
        if (r <= 0) break;
        in.append(chunk, static_cast<std::size_t>(r));
        std::size_t nl;
        while ((nl = in.find('\n')) != std::string::npos) {
            // Parsed without exceptions: bad JSON becomes a discarded value, which is not an
            // object, so it is skipped below.
            json answer = json::parse(in.substr(0, nl), nullptr, false);
            in.erase(0, nl + 1);
            // A push has no id; its handler runs without mutex_ held.
            if (answer.is_object() && answer.contains("push") && !answer.contains("id")) {
                if (on_push_) on_push_(answer);
                continue;
            }
            if (!answer.is_object() || !answer.contains("id") || !answer["id"].is_number_integer()) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = pending_.find(answer["id"].get<std::int64_t>());
            // Answers with the ids of abandoned or unknown requests are dropped.
            if (it == pending_.end()) continue;
            it->second.set_value(std::move(answer));
            pending_.erase(it);
        }
    }
    std::function<void()> on_closed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        // Every waiting call now returns nullopt.
        for (auto& [id, promise] : pending_) promise.set_value(std::nullopt);
        pending_.clear();
        on_closed = on_closed_;
    }
    if (on_closed) on_closed();
}

namespace {

// A request of the session's user: kivod answers as it would them.
json as_user(json request, const WebUser& user) {
    // update overwrites keys of the same name, so the asker fields win over the request's own.
    request.update(web_asker_json(WebAsker{user.uid, user.admin}));
    return request;
}

}  // namespace

std::optional<std::optional<WebUser>> ServiceLink::signin(const std::string& token) {
    const std::optional<json> a = call(json{{"op", "signin"}, {"token", token}});
    // There are two levels. The outer nullopt means no usable answer. An answer with a user that
    // fails the checks gives an empty inner value.
    if (!a || !a->contains("user")) return std::nullopt;
    const json& u = (*a)["user"];
    if (!u.is_object() || !u.contains("uid") || !u["uid"].is_number_unsigned() || !u.contains("name") ||
        !u["name"].is_string() || !u.contains("admin") || !u["admin"].is_boolean())
        return std::optional<WebUser>();
    return std::optional<WebUser>(
        WebUser{u["uid"].get<std::uint32_t>(), u["name"].get<std::string>(), u["admin"].get<bool>()});
}

std::optional<std::optional<KeyUser>> ServiceLink::api_key(const std::string& hash) {
    const std::optional<json> a = call(json{{"op", "api_key"}, {"hash", hash}});
    if (!a || !a->contains("user")) return std::nullopt;
    const json& u = (*a)["user"];
    KeyUser k;
    std::int64_t uid = 0;
    std::string scope, error;
    // Each field is required. uid is bounded to UINT32_MAX so the cast fits, and the scope text is
    // parsed into scopes. Any failure yields an empty inner value.
    if (!u.is_object() || !read_int_field(u, "uid", 0, UINT32_MAX, true, uid, error) ||
        !read_string_field(u, "name", max_name_length, true, k.user.name, error) ||
        !read_bool_field(u, "admin", true, k.user.admin, error) ||
        !read_string_field(u, "scope", max_api_scope_text, true, scope, error) ||
        !parse_api_scopes(scope, k.scopes, error))
        return std::optional<KeyUser>();
    k.user.uid = static_cast<std::uint32_t>(uid);
    return std::optional<KeyUser>(std::move(k));
}

namespace {

std::vector<LiveJob> live_jobs(const json& list) {
    std::vector<LiveJob> all;
    for (const json& j : list) {
        LiveJob live{job_from_json(j), {}, {}};
        std::string error;
        // phase and line are optional. If either has the wrong type both are cleared, but the job
        // stays in the list.
        if (!read_string_field(j, "phase", max_name_length, false, live.phase, error) ||
            !read_string_field(j, "line", max_name_length, false, live.line, error))
            live.phase.clear(), live.line.clear();
        all.push_back(std::move(live));
    }
    return all;
}

}  // namespace

std::optional<std::vector<LiveJob>> ServiceLink::jobs(const WebUser& user) {
    const std::optional<json> a = call(as_user(json{{"op", "jobs"}}, user));
    // A missing or non-array jobs field counts as no answer.
    if (!a || !a->contains("jobs") || !(*a)["jobs"].is_array()) return std::nullopt;
    return live_jobs((*a)["jobs"]);
}

std::optional<LiveJobPage> ServiceLink::job_page(const WebUser& user, const JobQuery& query) {
    const std::optional<json> a = call(as_user(
        json{{"op", "jobs"}, {"offset", query.offset}, {"limit", query.limit}, {"q", query.search}}, user));
    std::int64_t total = 0, live = 0;
    std::string error;
    // A page longer than max_job_page, or one without integer total and live fields, is refused as
    // a whole.
    if (!a || !a->contains("jobs") || !(*a)["jobs"].is_array() || (*a)["jobs"].size() > max_job_page ||
        !read_int_field(*a, "total", 0, INT64_MAX, true, total, error) ||
        !read_int_field(*a, "live", 0, INT64_MAX, true, live, error))
        return std::nullopt;
    return LiveJobPage{live_jobs((*a)["jobs"]), static_cast<std::size_t>(total), static_cast<std::size_t>(live)};
}

std::optional<std::optional<Job>> ServiceLink::job(const WebUser& user, std::int64_t id) {
    const std::optional<json> a = call(as_user(json{{"op", "job"}, {"job", id}}, user));
    if (!a || !a->contains("job")) return std::nullopt;
    const json& j = (*a)["job"];
    // An answer whose job is not an object gives an empty inner value.
    if (!j.is_object()) return std::optional<Job>();
    return std::optional<Job>(job_from_json(j));
}

std::optional<CancelResult> ServiceLink::cancel(const WebUser& user, std::int64_t id) {
    const std::optional<json> a = call(as_user(json{{"op", "cancel"}, {"job", id}}, user));
    std::string name, error;
    CancelResult result{};
    // The result name is at most 16 bytes and must map to a known result, else the call yields
    // nullopt.
    if (!a || !read_string_field(*a, "result", 16, true, name, error) || !cancel_result_from_name(name, result))
        return std::nullopt;
    return result;
}

std::optional<RetryResult> ServiceLink::retry(const WebUser& user, std::int64_t id) {
    const std::optional<json> a = call(as_user(json{{"op", "retry"}, {"job", id}}, user));
    std::string name, error;
    RetryResult result{};
    if (!a || !read_string_field(*a, "result", 16, true, name, error) || !retry_result_from_name(name, result))
        return std::nullopt;
    return result;
}

namespace {

std::optional<RemoveResult> remove_result_of(const std::optional<json>& a) {
    std::string name, error;
    RemoveResult result{};
    // Shared by remove_job and remove_fax, whose answers have the same shape.
    if (!a || !read_string_field(*a, "result", 16, true, name, error) || !remove_result_from_name(name, result))
        return std::nullopt;
    return result;
}

}  // namespace

std::optional<RemoveResult> ServiceLink::remove_job(const WebUser& user, std::int64_t id) {
    return remove_result_of(call(as_user(json{{"op", "delete"}, {"job", id}}, user)));
}

std::optional<RemoveResult> ServiceLink::remove_fax(const WebUser& user, const std::string& name) {
    return remove_result_of(call(as_user(json{{"op", "delete_fax"}, {"fax", name}}, user)));
}

std::optional<Prepared> ServiceLink::submit(const WebUser& user, const std::string& id,
                                            const std::vector<std::string>& names, const std::string& number,
                                            bool prepared, Resolution resolution, const FormSchedule& schedule,
                                            const CoverOptions& cover, const std::string& submission,
                                            const std::string& webhook) {
    json request{{"op", "submit"},
                 {"upload", id},
                 {"names", names},
                 {"number", number},
                 {"prepared", prepared},
                 {"resolution", resolution_name(resolution)},
                 {"at", schedule.at},
                 {"priority", schedule.priority}};
    // Cover, submission and webhook are sent only when given. at and priority are always sent,
    // with 0 meaning not asked for.
    if (cover.wanted) request["cover"] = cover_json(cover.fields);
    if (!submission.empty()) request["submission"] = submission;
    if (!webhook.empty()) request["webhook"] = webhook;
    const std::optional<json> a = call(as_user(std::move(request), user));
    if (!a) return std::nullopt;
    return prepared_of(*a);
}

std::optional<std::pair<std::int64_t, std::string>> ServiceLink::resend(const WebUser& user, std::int64_t id,
                                                                        const std::string& number) {
    const std::optional<json> a = call(as_user(json{{"op", "resend"}, {"job", id}, {"number", number}}, user));
    std::int64_t job = 0;
    std::string why, error;
    // job is required and error is optional; the pair carries both.
    if (!a || !read_int_field(*a, "job", 0, INT64_MAX, true, job, error) ||
        !read_string_field(*a, "error", max_name_length, false, why, error))
        return std::nullopt;
    return std::make_pair(job, why);
}

std::optional<Prepared> ServiceLink::preview(const std::string& id, const std::vector<std::string>& names,
                                             Resolution resolution, const CoverOptions& cover, const WebUser* user,
                                             const std::string& number, const std::function<bool()>& gone) {
    json request{{"op", "preview"}, {"upload", id}, {"names", names}, {"resolution", resolution_name(resolution)}};
    if (cover.wanted) {
        request["cover"] = cover_json(cover.fields);
        // The number is sent only with a cover.
        request["number"] = number;
    }
    // Its documents count against the user's budget and slots in kivod.
    if (user != nullptr) request = as_user(std::move(request), *user);
    // gone lets a preview whose client has left be given up, which sends kivod an abandon line.
    const std::optional<json> a = call(std::move(request), gone);
    if (!a) return std::nullopt;
    return prepared_of(*a);
}

std::optional<BookPage> ServiceLink::book(const WebUser& user, std::size_t offset, std::size_t limit,
                                          std::string& error) {
    const std::optional<json> a = call(as_user(json{{"op", "book"}, {"offset", offset}, {"limit", limit}}, user));
    std::string bad;
    // A malformed error field counts as no answer. A non-empty one ends here with an empty page
    // and the text in error.
    if (!a || !read_string_field(*a, "error", max_name_length, false, error, bad)) return std::nullopt;
    if (!error.empty()) return BookPage{};
    const auto list = a->find("entries");
    std::int64_t from = 0, total = 0;
    if (list == a->end() || !list->is_array() || list->size() > max_book_page ||
        !read_int_field(*a, "offset", 0, INT64_MAX, true, from, bad) ||
        !read_int_field(*a, "total", 0, INT64_MAX, true, total, bad))
        return std::nullopt;
    BookPage page;
    page.offset = static_cast<std::size_t>(from);
    page.total = static_cast<std::size_t>(total);
    for (const json& j : *list) {
        BookEntry e;
        // One bad entry rejects the whole page.
        if (!book_entry_from_json(j, e, bad)) return std::nullopt;
        page.entries.push_back(std::move(e));
    }
    return page;
}

std::optional<std::string> ServiceLink::change_book(const WebUser& user, const std::string& op, const BookEntry& e) {
    // op is the operation name the caller gives, sent as it stands.
    const std::optional<json> a = call(as_user(
        json{{"op", op}, {"name", e.name}, {"company", e.company}, {"number", e.number}, {"shared", e.shared}}, user));
    std::string error, bad;
    // nullopt only when there is no answer or the error field is malformed; otherwise kivod's
    // error text is returned.
    if (!a || !read_string_field(*a, "error", max_name_length, false, error, bad)) return std::nullopt;
    return error;
}

}  // namespace kivo

#include "service/web_link.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>

#include "service/address_book.h"
#include "service/address_book_json.h"
#include "service/api_keys.h"
#include "service/drain.h"
#include "service/job_json.h"
#include "service/json_fields.h"
#include "settings/webhook_url.h"
#include "service/full_name.h"
#include "service/log_line.h"
#include "service/messages.h"
#include "service/protocol.h"
#include "service/received_fax.h"
#include "service/web_uploads.h"

namespace kivo {

using nlohmann::json;

namespace {

// The longest line taken from the web page's process.
constexpr std::size_t max_web_line_bytes = 4u * 1024 * 1024;

// A preview's client, as the preparations know it: the web process's
// request by its id, apart from any other kind of client.
std::uint64_t web_client(std::int64_t request) { return (std::uint64_t{1} << 63) | static_cast<std::uint64_t>(request); }

// The requests of the web link by name.
const std::map<std::string, Ask>& web_asks() {
    // clang-format off
    static const std::map<std::string, Ask> asks{
        {"signin", Ask::signin}, {"jobs", Ask::list},   {"job", Ask::job},         {"cancel", Ask::cancel},
        {"retry", Ask::retry},   {"submit", Ask::send}, {"preview", Ask::preview},
        {"resend", Ask::resend}, {"alter", Ask::alter},
        {"book", Ask::book_list}, {"book_add", Ask::book_add}, {"book_remove", Ask::book_remove},
        {"delete", Ask::remove_job}, {"delete_fax", Ask::remove_fax},
        {"api_key", Ask::key_check},
    };
    // clang-format on
    return asks;
}

}  // namespace

json web_answer(const json& id, const Answered& a) {
    switch (a.what) {
    case Ask::signin:
        return json{{"id", id},
                    {"user", a.user ? json{{"uid", a.user->uid}, {"name", a.user->name}, {"admin", a.user->admin}}
                                    : json(nullptr)}};
    case Ask::list: {
        json list = json::array();
        for (const Job& j : a.jobs) list.push_back(job_json(j, a.lines));
        if (!a.paged) return json{{"id", id}, {"jobs", std::move(list)}};
        return json{{"id", id},
                    {"jobs", std::move(list)},
                    {"total", a.jobs_total},
                    {"live", a.jobs_live},
                    {"offset", a.job_query.offset},
                    {"limit", a.job_query.limit}};
    }
    case Ask::job: return json{{"id", id}, {"job", a.job ? job_json(*a.job, a.lines) : json(nullptr)}};
    case Ask::cancel: return json{{"id", id}, {"result", cancel_result_name(a.cancelled)}};
    case Ask::retry: return json{{"id", id}, {"result", retry_result_name(a.retried)}};
    case Ask::alter: return json{{"id", id}, {"error", a.error}};
    case Ask::resend: return json{{"id", id}, {"job", a.resent}, {"error", a.error}};
    case Ask::remove_job:
    case Ask::remove_fax:
        return json{{"id", id}, {"result", remove_result_name(a.removed)}, {"error", a.error}};
    case Ask::send:
    case Ask::preview:
        return json{{"id", id}, {"job", a.prepared.job}, {"pages", a.prepared.pages}, {"error", a.prepared.error}};
    case Ask::book_list:
        return json{{"id", id},
                    {"entries", book_entries_json(a.entries)},
                    {"offset", a.book_offset},
                    {"total", a.book_total},
                    {"error", a.error}};
    case Ask::book_add:
    case Ask::book_remove: return json{{"id", id}, {"error", a.error}};
    case Ask::key_check:
        return json{{"id", id},
                    {"user", a.user ? json{{"uid", a.user->uid},
                                           {"name", a.user->name},
                                           {"admin", a.user->admin},
                                           {"scope", api_scopes_text(a.key.scopes)}}
                                    : json(nullptr)},
                    {"error", a.error}};
    default: return json{{"id", id}, {"error", "unknown request"}};
    }
}

WebLink::WebLink(EventLoop& loop, int fd, pid_t pid, Requests& requests, StoreAlarm& store_alarm, std::string state)
    : loop_(loop), fd_(fd), pid_(pid), requests_(requests), store_alarm_(store_alarm), state_(std::move(state)) {
    if (fd_ < 0) return;
    loop_.watch(
        fd_, [this] { return static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)); },
        [this](short revents) {
            if ((revents & POLLOUT) != 0) flush();
            if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) read();
        });
}

WebLink::~WebLink() { close_link(); }

void WebLink::close_link() {
    if (fd_ < 0) return;
    loop_.forget(fd_);
    close(fd_);
    fd_ = -1;
    in_.clear();
    out_.clear();
}

bool WebLink::child_ended(pid_t pid, int status, bool stopping) {
    if (pid_ <= 0 || pid != pid_) return false;
    pid_ = -1;
    if (!stopping)
        say("kivod: the web page's process ended (%s %d); the page is gone until kivod starts again",
            WIFSIGNALED(status) ? "signal" : "status", WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    return true;
}

void WebLink::read() {
    bool open = drain(fd_, in_);
    // The longest request is a submission's names: a line far beyond that
    // is no request, and the link is closed rather than grown.
    if (in_.size() > max_web_line_bytes && in_.find('\n') == std::string::npos) {
        say("kivod: the web page's process sent a line of more than %zu bytes; its link is closed", max_web_line_bytes);
        open = false;
        in_.clear();
    }
    std::size_t nl;
    while (fd_ >= 0 && (nl = in_.find('\n')) != std::string::npos) {
        const std::string line = in_.substr(0, nl);
        in_.erase(0, nl + 1);
        request(line);
    }
    if (!open) close_link();
}

// One request of the web process: {"id": N, "op": ...}, answered with a
// line of the same id (at once, or when its preparation ends).
void WebLink::request(const std::string& line) {
    const json r = json::parse(line, nullptr, false);
    if (!r.is_object() || !r.contains("id")) return;
    const json id = r["id"];
    try {
        std::string op, error;
        std::int64_t job = 0;
        if (!read_string_field(r, "op", 16, true, op, error) ||
            !read_int_field(r, "job", 0, INT64_MAX, false, job, error))
            return send(json{{"id", id}, {"error", error}});
        // The browser that asked for a preview (request `request` of the
        // web process) went away: its preparation is stopped.
        if (op == "abandon") {
            std::int64_t of = 0;
            if (!read_int_field(r, "request", 1, INT64_MAX, true, of, error))
                return send(json{{"id", id}, {"error", error}});
            requests_.client_left(web_client(of));
            return send(json{{"id", id}});
        }
        // The session's user as the web process tells it: the uid and
        // admin flag of kivod's own sign-in answer, or of the password.
        WebAsker as;
        // Every job operation carries it, and a preview too (its documents
        // count against that user's budget and slots); a sign-in has none.
        const auto ask = web_asks().find(op);
        const bool touches_jobs =
            ask == web_asks().end() || (ask->second != Ask::signin && ask->second != Ask::key_check);
        if (touches_jobs && !read_web_asker(r, as, error)) return send(json{{"id", id}, {"error", error}});
        if (ask == web_asks().end()) return send(json{{"id", id}, {"error", "unknown request"}});
        Asking a;
        a.what = ask->second;
        a.asker = Peer{as.uid, as.admin};
        a.job = job;
        if (a.what == Ask::signin &&
            !read_string_field(r, "token", 2 * SigninTokens::token_bytes, true, a.token, error))
            return send(json{{"id", id}, {"error", error}});
        // An API key by its hash alone: the key never leaves the web process.
        if (a.what == Ask::key_check && !read_string_field(r, "hash", 64, true, a.key_hash, error))
            return send(json{{"id", id}, {"error", error}});
        if ((a.what == Ask::book_add || a.what == Ask::book_remove) &&
            (!read_string_field(r, "name", max_book_text_bytes, true, a.entry.name, error) ||
             !read_bool_field(r, "shared", false, a.entry.shared, error) ||
             !read_string_field(r, "company", max_book_text_bytes, false, a.entry.company, error) ||
             !read_string_field(r, "number", max_number_length, a.what == Ask::book_add, a.entry.number, error)))
            return send(json{{"id", id}, {"error", error}});
        if (a.what == Ask::book_list && !read_book_page(r, a.book_offset, a.book_limit, error))
            return send(json{{"id", id}, {"error", error}});
        // The outbox a page at a time: no list answer over max_job_page jobs.
        if (a.what == Ask::list && !read_job_page(r, a.paged, a.job_query, error))
            return send(json{{"id", id}, {"error", error}});
        // A received fax by its folder's name, never a path.
        if (a.what == Ask::remove_fax &&
            (!read_string_field(r, "fax", max_fax_name_length, true, a.fax, error) || !is_call_folder_name(a.fax)))
            return send(json{{"id", id}, {"error", error.empty() ? "fax: not the name of a received fax" : error}});
        if (a.what == Ask::send || a.what == Ask::preview) {
            std::string upload, number, resolution;
            std::vector<std::string> names;
            bool prepared = a.what == Ask::preview;
            if (!read_string_field(r, "upload", max_name_length, true, upload, error) ||
                !read_strings_field(r, "names", max_job_files, max_name_length, false, names, error) ||
                !read_string_field(r, "resolution", 16, false, resolution, error) ||
                (a.what == Ask::send && (!read_string_field(r, "number", max_name_length, true, number, error) ||
                                         !read_bool_field(r, "prepared", false, prepared, error))))
                return send(json{{"id", id}, {"error", error}});
            // The form's choice; a preview's pages keep the one they were made at.
            if (!resolution.empty() && !resolution_from_name(resolution, a.submit.resolution))
                return send(json{{"id", id}, {"error", "resolution: not auto, standard or fine"}});
            // An id, never a path: the folder is kivod's own choice.
            const std::string folder = web_upload_folder(state_, upload, prepared);
            if (folder.empty()) return send(json{{"id", id}, {"error", "not an upload of the web page"}});
            // A cover page: its sender is the session's user unless named.
            if (!read_cover(r, a.submit.cover, a.submit.cover_fields, error))
                return send(json{{"id", id}, {"error", error}});
            if (a.what == Ask::preview) {
                if (!read_string_field(r, "number", max_name_length, false, number, error))
                    return send(json{{"id", id}, {"error", error}});
                if (a.submit.cover && a.submit.cover_fields.from.empty())
                    a.submit.cover_fields.from = full_name_of(as.uid);
            }
            if (a.what == Ask::send &&
                (!read_string_field(r, "submission", submission_id_length, false, a.submit.job.submission, error) ||
                 (!a.submit.job.submission.empty() && !valid_submission_id(a.submit.job.submission))))
                return send(json{{"id", id}, {"error", error.empty() ? "submission: not 32 hex digits" : error}});
            if (a.what == Ask::send &&
                !read_string_field(r, "webhook", max_webhook_url, false, a.submit.webhook, error))
                return send(json{{"id", id}, {"error", error}});
            a.submit.names = std::move(names);
            a.submit.job.number = number;
            a.submit.upload = folder;
            a.submit.prepared = prepared;
            a.preview_folder = folder;
            if (id.is_number_integer() && id.get<std::int64_t>() > 0) a.client = web_client(id.get<std::int64_t>());
        }
        // A later time to send and a priority on the send form; the number
        // to send an ended job to, or a waiting job's new schedule.
        if (a.what == Ask::send || a.what == Ask::alter || a.what == Ask::resend) {
            JobSchedule& s = a.schedule;
            std::int64_t priority = 0, tries = 0;
            if (!read_int_field(r, "at", 0, INT64_MAX, false, s.at, error) ||
                !read_int_field(r, "priority", 0, max_priority, false, priority, error) ||
                !read_int_field(r, "tries", 0, max_job_tries, false, tries, error) ||
                !read_int_field(r, "kill_time", 0, INT64_MAX, false, s.kill_time, error) ||
                (a.what != Ask::send && !read_string_field(r, "number", max_number_length, false, a.new_number, error)))
                return send(json{{"id", id}, {"error", error}});
            s.priority = static_cast<int>(priority);
            s.tries = static_cast<int>(tries);
        }
        requests_.dispatch(std::move(a), [this, id](const Answered& answer) { send(web_answer(id, answer)); });
    } catch (const json::exception&) {
        send(json{{"id", id}, {"error", "a request kivod can not read"}});
    } catch (const StoreError& e) {
        store_alarm_.refused(e.what());
        send(json{{"id", id}, {"error", "kivod can not store it now; try again later"}});
    }
}

void WebLink::send(const json& line) {
    if (fd_ < 0) return;
    out_ += line.dump(-1, ' ', false, json::error_handler_t::replace);
    out_ += '\n';
    flush();
}

void WebLink::flush() {
    while (fd_ >= 0 && !out_.empty()) {
        const ssize_t w = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
        if (w > 0) {
            out_.erase(0, static_cast<std::size_t>(w));
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            // Full: the rest goes when the link can take it. Gone: its
            // end is read as closed.
            if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) out_.clear();
            return;
        }
    }
}

void WebLink::end() {
    close_link();
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) != 0) {
            pid_ = -1;
            return;
        }
        usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace kivo

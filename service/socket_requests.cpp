#include "service/socket_requests.h"

#include <map>
#include <nlohmann/json.hpp>

#include "service/job_json.h"
#include "service/log_line.h"
#include "service/messages.h"

namespace kivo {

using nlohmann::json;

namespace {

// The requests of the socket by name (messages.h: Request).
const std::map<std::string, Ask>& socket_asks() {
    static const std::map<std::string, Ask> asks{
        {"send", Ask::send},     {"find", Ask::find}, {"list", Ask::list},    {"show", Ask::show},
        {"cancel", Ask::cancel}, {"wait", Ask::wait}, {"web", Ask::web_link}, {"status", Ask::status},
    };
    return asks;
}

}  // namespace

std::string socket_answer(const Answered& a) {
    const std::string id = std::to_string(a.asked_job);
    if (a.what == Ask::cancel) {
        switch (a.cancelled) {
        case CancelResult::cancelled: return answer_text(json{{"ok", true}, {"result", "cancelled"}});
        case CancelResult::in_call: return answer_text(json{{"ok", true}, {"result", "ending its call"}});
        case CancelResult::ended: return error_text("job " + id + " has already ended");
        case CancelResult::not_found: return error_text("no job " + id);
        }
    }
    if (!a.error.empty()) return error_text(a.error, a.again);
    switch (a.what) {
    case Ask::send: return answer_text(json{{"ok", true}, {"job", a.prepared.job}, {"pages", a.prepared.pages}});
    case Ask::find:
        return answer_text(a.job ? json{{"ok", true}, {"found", true}, {"job", job_json(*a.job, a.lines)}}
                                 : json{{"ok", true}, {"found", false}});
    case Ask::list: {
        json jobs = json::array();
        for (const Job& j : a.jobs) jobs.push_back(job_json(j, a.lines));
        return answer_text(json{{"ok", true}, {"jobs", jobs}});
    }
    case Ask::show: {
        json attempts = json::array();
        for (const Attempt& at : a.attempts) attempts.push_back(attempt_json(at));
        return answer_text(json{{"ok", true}, {"job", job_json(*a.job, a.lines)}, {"attempts", attempts}});
    }
    case Ask::wait: return answer_text(json{{"ok", true}, {"job", job_json(*a.job)}});
    case Ask::web_link: return answer_text(json{{"ok", true}, {"link", a.link}});
    case Ask::status: {
        json lines = json::array();
        for (const LineStatus& s : a.lines) lines.push_back(line_status_json(s));
        return answer_text(json{{"ok", true}, {"lines", lines}});
    }
    default: return error_text("unknown request");
    }
}

SocketRequests::SocketRequests(ControlSocket& socket, Requests& requests, StoreAlarm& store_alarm)
    : socket_(socket), requests_(requests), store_alarm_(store_alarm) {}

void SocketRequests::take(Client& c, std::string payload) {
    try {
        if (c.files_expected == 0) return request(c, payload);
        c.files.push_back(std::move(payload));
        if (static_cast<int>(c.files.size()) < c.files_expected) return;
        c.files_expected = 0;
        Asking a;
        a.what = Ask::send;
        a.asker = c.peer;
        a.submit = submitting_from(c.request, std::move(c.files));
        c.files.clear();
        dispatch(c, std::move(a));
    } catch (const nlohmann::json::exception& e) {
        say("kivod: a client's request could not be read: %s", e.what());
        c.files_expected = 0;
        c.files.clear();
        socket_.reply(c, error_text("a request kivod can not read"));
        c.close_when_sent = true;
    } catch (const StoreError& e) {
        // Nothing was changed: a client that can sends it again later.
        store_alarm_.refused(e.what());
        c.preparing = false;
        c.files.clear();
        socket_.reply(c, error_text("kivod can not store it now; try again later", true));
        c.close_when_sent = true;
    }
}

void SocketRequests::request(Client& c, const std::string& payload) {
    Request request;
    std::string error;
    if (!read_request(payload, request, error)) {
        socket_.reply(c, error_text(printable(error)));
        c.close_when_sent = true;
        return;
    }
    const auto ask = socket_asks().find(request.op);
    if (ask == socket_asks().end()) {
        socket_.reply(c, error_text("unknown request " + printable(request.op)));
        c.close_when_sent = true;
        return;
    }
    if (ask->second == Ask::send) {
        // Refused before its documents come: they are not read at all.
        error = requests_.check_send(c.peer, request.number, request.notify, request.report_to);
        if (!error.empty()) {
            socket_.reply(c, error_text(error));
            c.close_when_sent = true;
            return;
        }
        c.files_expected = static_cast<int>(request.files.size());
        c.request = std::move(request);
        return;
    }
    Asking a;
    a.what = ask->second;
    a.asker = c.peer;
    a.job = request.job;
    a.submission = request.submission;
    dispatch(c, std::move(a));
}

// The answer goes to the client while it is there; one answered closes
// when it has read it. A submission being prepared is read no more; a
// wait is read still, so that its client's leaving is seen.
void SocketRequests::dispatch(Client& c, Asking a) {
    const Ask what = a.what;
    const std::uint64_t serial = c.serial;
    ControlSocket& socket = socket_;
    requests_.dispatch(
        std::move(a),
        [&socket, serial](const Answered& answer) {
            Client* client = socket.find(serial);
            if (client == nullptr) return;
            client->preparing = client->waiting = false;
            socket.reply(*client, socket_answer(answer));
            client->close_when_sent = true;
        },
        [&socket, serial] {
            const Client* client = socket.find(serial);
            return client != nullptr && client->waiting;
        });
    if (c.close_when_sent) return;
    if (what == Ask::send) c.preparing = true;
    if (what == Ask::wait) c.waiting = true;
}

}  // namespace kivo

/*
 * Turns a control-socket client's frames into requests for the shared dispatch and writes each
 * answer back as one JSON frame. `take` parses a frame and answers only that client with an error,
 * then closes it, when the JSON cannot be read or the store refuses. A send is checked as soon as
 * its request arrives; its documents then stream into a DocumentSink held by the client, and
 * `documents` dispatches it once they are all written. The dispatch callbacks find the client
 * again by its serial, because it may have left. They share the client's `preparing`, `waiting`
 * and `close_when_sent` flags.
 */
#include "service/socket_requests.h"

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "service/job_control.h"
#include "service/address_book_json.h"
#include "service/api_keys.h"
#include "service/job_json.h"
#include "service/log_line.h"
#include "service/messages.h"
#include "service/service_clock.h"
#include "service/proof_of_sending.h"
#include "service/state_layout.h"

namespace kivo {

using nlohmann::json;

namespace {

// The requests of the socket by name (messages.h: Request).
const std::map<std::string, Ask>& socket_asks() {
    // clang-format off
    static const std::map<std::string, Ask> asks{
        {"send", Ask::send},     {"find", Ask::find}, {"list", Ask::list},    {"show", Ask::show},
        {"cancel", Ask::cancel}, {"wait", Ask::wait}, {"web", Ask::web_link}, {"status", Ask::status},
        {"alter", Ask::alter},   {"resend", Ask::resend},
        {"book_list", Ask::book_list}, {"book_add", Ask::book_add}, {"book_remove", Ask::book_remove},
        {"delete", Ask::remove_job}, {"delete-fax", Ask::remove_fax}, {"faxes", Ask::faxes},
        {"key_create", Ask::key_create}, {"key_list", Ask::key_list}, {"key_revoke", Ask::key_revoke},
        {"webhook_secret", Ask::webhook_secret},
    };
    // clang-format on
    return asks;
}

}  // namespace

std::string socket_answer(const Answered& a) {
    const std::string id = std::to_string(a.asked_job);
    // Cancel is answered from `cancelled` before the error check below, so its four outcomes are
    // its whole answer.
    if (a.what == Ask::cancel) {
        switch (a.cancelled) {
        case CancelResult::cancelled: return answer_text(json{{"ok", true}, {"result", "cancelled"}});
        case CancelResult::in_call: return answer_text(json{{"ok", true}, {"result", "ending its call"}});
        case CancelResult::ended: return error_text("job " + id + " has already ended");
        case CancelResult::not_found: return error_text("no job " + id);
        }
    }
    // `again` goes through to the frame, as the store refusals below pass true, so a client can
    // tell a retryable error from a final one.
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
        json shown{{"ok", true}, {"job", job_json(*a.job, a.lines)}, {"attempts", attempts}};
        if (!a.proof.empty()) shown["proof"] = a.proof;
        return answer_text(shown);
    }
    // Unlike find, list and show, the waited-for job is written without the lines' status.
    case Ask::wait: return answer_text(json{{"ok", true}, {"job", job_json(*a.job)}});
    case Ask::alter: return answer_text(json{{"ok", true}});
    case Ask::resend: return answer_text(json{{"ok", true}, {"job", a.resent}});
    case Ask::web_link: return answer_text(json{{"ok", true}, {"link", a.link}, {"token", a.token}});
    // `not_found` breaks out to the shared "no job" error after the inner switch.
    case Ask::remove_job:
        switch (a.removed) {
        case RemoveResult::removed: return answer_text(json{{"ok", true}, {"result", "deleted"}});
        case RemoveResult::not_ended: return error_text("job " + id + " has not ended: cancel it first");
        case RemoveResult::not_found: break;
        }
        return error_text("no job " + id);
    case Ask::remove_fax:
        if (a.removed == RemoveResult::removed) return answer_text(json{{"ok", true}, {"result", "deleted"}});
        return error_text("no received fax " + a.asked_fax);
    case Ask::status: {
        json lines = json::array();
        for (const LineStatus& s : a.lines) lines.push_back(line_status_json(s));
        json answer{{"ok", true}, {"lines", lines}};
        if (!a.down.empty()) answer["down"] = a.down;
        return answer_text(answer);
    }
    case Ask::faxes: {
        json faxes = json::array();
        for (const ReceivedFax& f : a.received.faxes) faxes.push_back(received_fax_json(f));
        return answer_text(json{{"ok", true}, {"faxes", faxes}, {"total", a.received.total}});
    }
    case Ask::book_list:
        return answer_text(json{{"ok", true},
                                {"entries", book_entries_json(a.entries)},
                                {"offset", a.book_offset},
                                {"total", a.book_total}});
    case Ask::book_add:
    case Ask::book_remove: return answer_text(json{{"ok", true}});
    case Ask::key_create:
        return answer_text(json{{"ok", true}, {"key", api_key_json(a.key)}, {"secret", a.key_secret}});
    case Ask::key_list: {
        json keys = json::array();
        for (const ApiKey& k : a.keys) keys.push_back(api_key_json(k));
        return answer_text(json{{"ok", true}, {"keys", keys}});
    }
    case Ask::key_revoke: return answer_text(json{{"ok", true}, {"result", "revoked"}});
    case Ask::webhook_secret: return answer_text(json{{"ok", true}, {"secret", a.key_secret}});
    // Any ask without a case here, including one the dispatch answered without an error, gets this
    // generic refusal.
    default: return error_text("unknown request");
    }
}

SocketRequests::SocketRequests(ControlSocket& socket, Requests& requests, Preparations& preparations,
                               StoreAlarm& store_alarm, std::string state)
    : socket_(socket),
      requests_(requests),
      preparations_(preparations),
      store_alarm_(store_alarm),
      state_(std::move(state)) {}

// Both catches reply and close, so one bad client never takes down the socket or the other
// clients.
void SocketRequests::take(Client& c, std::string payload) {
    try {
        request(c, payload);
    } catch (const nlohmann::json::exception& e) {
        say("kivod: a client's request could not be read: %s", e.what());
        socket_.reply(c, error_text("a request kivod can not read"));
        c.close_when_sent = true;
    } catch (const StoreError& e) {
        // Nothing was changed: a client that can sends it again later.
        store_alarm_.refused(e.what());
        // The client is no longer counted as preparing, because no preparation will answer it now.
        c.preparing = false;
        socket_.reply(c, error_text("kivod can not store it now; try again later", true));
        c.close_when_sent = true;
    }
}

// The submission's documents are all written: it goes to the dispatch
// with the folder they are in, which the preparation takes as the job's.
void SocketRequests::documents(Client& c) {
    // The sink gives up its folder and is dropped, so later frames of this client are no longer
    // taken as documents.
    const std::string folder = c.documents->take();
    c.documents.reset();
    Asking a;
    a.what = Ask::send;
    a.asker = c.peer;
    a.submit = submitting_from(c.request, {});
    a.schedule = c.request.schedule;
    // The documents' folder replaces whatever `submitting_from` put in `received`.
    a.submit.received = folder;
    try {
        dispatch(c, std::move(a));
    } catch (const StoreError& e) {
        store_alarm_.refused(e.what());
        c.preparing = false;
        socket_.reply(c, error_text("kivod can not store it now; try again later", true));
        c.close_when_sent = true;
    }
    // Refused before a preparation took the folder: nothing of it is kept.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

void SocketRequests::request(Client& c, const std::string& payload) {
    Request request;
    std::string error;
    // A request that does not parse is answered with its reason, passed through `printable` first,
    // and the connection closes.
    if (!read_request(payload, request, error)) {
        socket_.reply(c, error_text(printable(error)));
        c.close_when_sent = true;
        return;
    }
    // Operation names are matched exactly against the static table; "Delete" or "BOOK_LIST" is
    // unknown.
    const auto ask = socket_asks().find(request.op);
    if (ask == socket_asks().end()) {
        socket_.reply(c, error_text("unknown request " + printable(request.op)));
        c.close_when_sent = true;
        return;
    }
    if (ask->second == Ask::send) {
        // Refused before its documents come: they are not read at all. A
        // name stays in the request, found again when the documents are in.
        std::string number = request.number, name;
        // The checks run in turn, and each runs only while no earlier one refused, so the client
        // sees the first refusal: recipient, then sender and notification, schedule, webhook.
        error = requests_.check_recipient(c.peer, number, name);
        if (error.empty()) error = requests_.check_send(c.peer, number, request.notify, request.report_to);
        // The schedule is judged against the clock now, when the request arrives, before any
        // documents are read.
        if (error.empty()) error = schedule_refusal(request.schedule, now_seconds());
        if (error.empty()) error = requests_.check_webhook(request.webhook);
        if (!error.empty()) {
            socket_.reply(c, error_text(error));
            c.close_when_sent = true;
            return;
        }
        // Its documents are written to disk as they come, each charged to
        // the user's budget by its length before its bytes are taken.
        const std::uint32_t uid = c.peer.uid;
        Preparations& preparations = preparations_;
        // Each client's documents go to incoming/<serial>, so two clients sending at once never
        // share a folder. The sink expects as many documents as the request lists.
        c.documents = std::make_unique<DocumentSink>(
            incoming_folder(state_) + "/" + std::to_string(c.serial), static_cast<int>(request.files.size()),
            [&preparations, uid](std::uint64_t bytes, std::string& refusal) {
                return preparations.hold(uid, bytes, refusal);
            },
            [&preparations, uid](std::uint64_t bytes) { preparations.release(uid, bytes); });
        // The request is parked on the client until its documents are complete, and `documents`
        // reads it back then.
        c.request = std::move(request);
        return;
    }
    Asking a;
    a.what = ask->second;
    a.asker = c.peer;
    a.job = request.job;
    a.submission = request.submission;
    a.schedule = request.schedule;
    a.new_number = request.new_number;
    // Every field is copied whatever the ask is, and each ask takes from `Asking` what it needs.
    a.entry = BookEntry{request.shared, c.peer.uid, request.name, request.company, request.number};
    a.fax = request.fax;
    // One offset and limit serve both the received-fax search and the address book listing.
    a.received = ReceivedQuery{request.search, static_cast<std::size_t>(request.offset),
                               static_cast<std::size_t>(request.limit)};
    a.book_offset = static_cast<std::size_t>(request.offset);
    a.book_limit = static_cast<std::size_t>(request.limit);
    // A key's scopes are parsed before dispatch; a bad scope is refused here and nothing reaches
    // the dispatch.
    if (a.what == Ask::key_create) {
        a.key.name = request.name;
        if (!parse_api_scopes(request.scope, a.key.scopes, error)) {
            socket_.reply(c, error_text(error));
            c.close_when_sent = true;
            return;
        }
    }
    a.key.id = request.key;
    a.webhook_url = request.url;
    dispatch(c, std::move(a));
}

// The answer goes to the client while it is there; one answered closes
// when it has read it. A submission being prepared is read no more; a
// wait is read still, so that its client's leaving is seen.
void SocketRequests::dispatch(Client& c, Asking a) {
    // `what` and `serial` are copied first because `a` is moved into the dispatch. The callbacks
    // may run after `c` is gone, so they hold only the serial.
    const Ask what = a.what;
    const std::uint64_t serial = c.serial;
    ControlSocket& socket = socket_;
    requests_.dispatch(
        std::move(a),
        [&socket, serial, state = state_](const Answered& answer) {
            // The client may have disconnected while its job was prepared or waited on; its answer
            // is then dropped.
            Client* client = socket.find(serial);
            if (client == nullptr) return;
            // Answered means it is neither preparing nor waiting any longer, whatever it was
            // doing.
            client->preparing = client->waiting = false;
            if (answer.what == Ask::show && answer.job) {
                // A shown job lists its proof of sending once it is made.
                Answered shown = answer;
                const std::string proof = proof_path(job_folder(state, answer.job->id));
                std::error_code ec;
                if (std::filesystem::is_regular_file(proof, ec)) shown.proof = proof;
                socket.reply(*client, socket_answer(shown));
            } else {
                socket.reply(*client, socket_answer(answer));
            }
            client->close_when_sent = true;
        },
        [&socket, serial] {
            const Client* client = socket.find(serial);
            return client != nullptr && client->waiting;
        });
    // If the callback ran during `requests_.dispatch` (a refusal, say), the client is already
    // answered. Setting `preparing` or `waiting` then would leave it marked busy after its reply.
    if (c.close_when_sent) return;
    // A preparing client's frames are no longer read, while a waiting one is still read so that
    // its leaving is seen.
    if (what == Ask::send) c.preparing = true;
    if (what == Ask::wait) c.waiting = true;
}

}  // namespace kivo

// The messages between kivod and its clients (kivoq, the web page's
// process, the mail gateway), defined once: each written from a struct and
// read back with every field's type and size checked, so that a message of
// the wrong shape is answered with an error instead of ending its reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "document/cover_page.h"
#include "queue/queue.h"
#include "service/page_resolution.h"

namespace kivo {

// The longest dial string taken (it goes into a dial command).
inline constexpr std::size_t max_number_length = 64;
// The longest document name, notify command and report address taken.
inline constexpr std::size_t max_name_length = 4096;

// How a fax is made from its documents.
struct SendOptions {
    Resolution resolution = Resolution::automatic;
    bool fax_file = false;  // the documents are fax page files
    bool dither = false;    // pictures dithered
    bool one_d = false;     // one-dimensional coding only
};

// When and how urgently a job is sent, as a client asks (0 in a field: not
// asked; a send then takes kivod's default, an alter leaves it). Times are
// seconds since the epoch, told by the client from the user's words.
struct JobSchedule {
    std::int64_t at = 0;         // not sent before this
    int priority = 0;            // 1..9, 9 the most urgent
    int tries = 0;               // calls that reach a fax machine before it is given up
    std::int64_t kill_time = 0;  // given up after this
    bool empty() const { return at == 0 && priority == 0 && tries == 0 && kill_time == 0; }
};
// The most tries a job may be given.
inline constexpr int max_job_tries = 99;

// A submission's id as its client chose it: 128 random bits in lower-case
// hex. The same id sent again by the same user names the same job.
inline constexpr std::size_t submission_id_length = 32;
bool valid_submission_id(const std::string& id);
// A new id from the system's random source; empty when it gave none.
std::string new_submission_id();

// One request on the control socket. `op` is one of send, list, show,
// cancel, wait, find (the asker's job made from a submission id), web
// (a sign-in link to the web page), status (what each line does now),
// alter (a waiting job's schedule or number changed), resend (an ended
// job's pages as a new job) and faxes (the received faxes, for admins); a send's documents follow it as frames, one
// per name; book_list, book_add and book_remove read and change the
// address book; key_create, key_list and key_revoke the asker's API keys.
struct Request {
    std::string op;
    std::int64_t job = 0;            // show, cancel, wait
    std::string number;              // send: the dial string (checked by kivod)
    std::vector<std::string> files;  // send: the documents' names
    std::string notify;              // send: the owner's command (a full path) or empty
    std::string report_to;           // send: the report's address or empty
    SendOptions options;
    std::string submission;  // send (optional), find: the client's id of the submission
    JobSchedule schedule;    // send, alter
    std::string new_number;  // alter, resend: the number to dial instead (empty: the same)
    bool cover = false;      // send: a cover page goes first, filled from cover_fields
    CoverFields cover_fields{};
    // The address book's (given defaults, so that requests written without
    // them stay whole): book_add, book_remove: the entry's name and
    // scope; book_add: its company (optional), and its number above.
    std::string name{};
    std::string company{};
    bool shared = false;
    bool proof = false;      // send: the report mail carries the proof of sending
    std::string fax{};       // delete-fax: the received fax's folder name
    // faxes: the received faxes whose fields hold `search` (any case;
    // empty: every fax). faxes and book_list: `limit` of them from
    // `offset` (faxes newest first).
    std::string search{};
    std::int64_t offset = 0;
    std::int64_t limit = 50;
    // API keys: key_create: its `name` (above) and its scopes in words
    // ("send,jobs"); key_revoke: the key's id.
    std::string scope{};
    std::int64_t key = 0;
    std::string url{};      // webhook_secret: the webhook's address
    std::string webhook{};  // send: where the job's end is posted (empty: nowhere)
};
// The most received faxes one faxes request lists, and the longest search.
inline constexpr std::int64_t max_faxes_listed = 100;
inline constexpr std::size_t max_faxes_search = 200;

nlohmann::json request_json(const Request& request);
// A send's "cover" object: {"to", "company", "from", "regarding",
// "comments"}, every one an optional string of at most cover_field_max
// bytes (cover_comments_max for the comments). Absent: no cover page.
nlohmann::json cover_json(const CoverFields& fields);
bool read_cover(const nlohmann::json& object, bool& wanted, CoverFields& fields, std::string& error);
// False with a one-line `error` when `payload` is not a request kivod
// knows, with fields of the right types and sizes.
bool read_request(const std::string& payload, Request& request, std::string& error);

// A submission as kept in the spool while kivod is down: the send request's
// frame, then one frame per document, and nothing after.
struct Submission {
    Request request;
    std::vector<std::string> documents;
};
bool read_submission(const std::string& bytes, Submission& submission, std::string& error);

// The longest request frame taken: a request names at most max_job_files
// documents, so a megabyte is plenty. Documents have frames of their own.
inline constexpr std::size_t max_request_bytes = 1u << 20;

// The same read from a file of `size` bytes without holding it: only the
// request frame (at most max_request_bytes) and the frames' heads are
// read, through `read_at(offset, length, out)` (false when it cannot);
// each document is told by where its bytes lie in the file.
struct KeptDocument {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};
struct KeptSubmission {
    Request request;
    std::vector<KeptDocument> documents;
    std::uint64_t bytes = 0;  // the documents' bytes together
};
using ReadAt = std::function<bool(std::uint64_t offset, std::size_t length, std::string& out)>;
bool read_kept_submission(std::uint64_t size, const ReadAt& read_at, KeptSubmission& kept, std::string& error);

// Answers: {"ok": true, ...} or {"ok": false, "error": TEXT, "again": BOOL}.
// `again` says the failure is kivod's own and passes: the same request may
// be sent again later.
nlohmann::json error_answer(const std::string& message, bool again = false);
// An answer's text. Bytes a client gave (a document's name, say) need not
// be UTF-8: they are replaced, never a reason for an exception.
std::string answer_text(const nlohmann::json& answer);
// The text of error_answer(message, again).
std::string error_text(const std::string& message, bool again = false);
struct AnswerStatus {
    bool ok = false;
    bool again = false;
    std::string error;  // when not ok
};
// Read with checked types: an answer that is no object, or whose fields are
// of the wrong types, is a failure ("not understood").
AnswerStatus answer_status(const nlohmann::json& answer);

// The results of cancel and retry on the web link, by name.
const char* cancel_result_name(CancelResult result);
bool cancel_result_from_name(const std::string& name, CancelResult& result);
const char* retry_result_name(RetryResult result);
bool retry_result_from_name(const std::string& name, RetryResult& result);
const char* remove_result_name(RemoveResult result);
bool remove_result_from_name(const std::string& name, RemoveResult& result);
// The longest name of a received fax's folder taken in a request.
inline constexpr std::size_t max_fax_name_length = 64;

// The session's user, which each job request on the web link carries as
// {"as": {"uid": N, "admin": B}}: kivod answers as it would that user.
struct WebAsker {
    std::uint32_t uid = 0;
    bool admin = false;
};
nlohmann::json web_asker_json(const WebAsker& asker);
// False with `error` when the request carries no such user.
bool read_web_asker(const nlohmann::json& request, WebAsker& asker, std::string& error);

}  // namespace kivo

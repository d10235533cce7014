/*
 * Reads and writes the JSON of kivod's requests and answers. read_request parses a payload,
 * dispatches on "op" and checks each field against its limit with the read_*_field helpers, while
 * request_json writes a Request in the shape read_request expects. read_kept_submission walks a
 * framed submission through a ReadAt callback and records where each document lies: a 4-byte
 * big-endian length and the request, then one such frame per file. read_submission does the same
 * over an in-memory string and copies the documents out. The rest builds and reads answers, names
 * the result enums both ways, makes submission ids and carries the web user a request is made for.
 */
#include "service/messages.h"

#include <array>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <sys/random.h>
#include <utility>

#include "service/address_book.h"
#include "service/address_book_json.h"
#include "service/api_keys.h"
#include "settings/webhook_url.h"
#include "service/json_fields.h"
#include "service/protocol.h"
#include "service/received_fax.h"

namespace kivo {

using nlohmann::json;

namespace {

// Text from a client shown back: printable characters only, and not much.
std::string shown(const std::string& s) {
    std::string out;
    // Only the first 40 bytes are kept, which can cut a multi-byte character in two. Bytes at 0x80
    // and above pass unchanged.
    for (unsigned char c : s.substr(0, 40)) out += (c >= 0x20 && c != 0x7F) ? static_cast<char>(c) : '?';
    return out;
}

bool read_submission_id(const json& j, bool required, std::string& id, std::string& error) {
    // submission_id_length is passed as the field's length limit, and valid_submission_id then
    // checks the exact length and the lower-case hex digits.
    if (!read_string_field(j, "submission", submission_id_length, required, id, error)) return false;
    if (!id.empty() && !valid_submission_id(id)) {
        error = "submission: not " + std::to_string(submission_id_length) + " lower-case hex digits";
        return false;
    }
    // When the field is required, an empty string counts as missing.
    if (required && id.empty()) {
        error = "submission: missing";
        return false;
    }
    return true;
}

// "resolution": "auto", "standard" or "fine". Clients from before it was
// there send "fine": true for fine pages; their other faxes are automatic.
bool read_resolution(const json& options, Resolution& resolution, std::string& error) {
    std::string name;
    if (!read_string_field(options, "resolution", 16, false, name, error)) return false;
    // A non-empty "resolution" wins and "fine" is not read at all, so {"resolution": "standard",
    // "fine": true} gives standard.
    if (!name.empty()) {
        if (resolution_from_name(name, resolution)) return true;
        error = "resolution: not auto, standard or fine";
        return false;
    }
    bool fine = false;
    if (!read_bool_field(options, "fine", false, fine, error)) return false;
    // With neither field present, fine stays false and the resolution is automatic.
    resolution = fine ? Resolution::fine : Resolution::automatic;
    return true;
}

// "schedule": {"at", "priority", "tries", "kill_time"}, each optional.
bool read_schedule(const json& j, JobSchedule& schedule, std::string& error) {
    if (!j.contains("schedule")) return true;
    const json& o = j["schedule"];
    if (!o.is_object()) {
        error = "schedule: not a JSON object";
        return false;
    }
    std::int64_t priority = 0, tries = 0;
    // priority and tries become 0 when absent, because their locals start at 0, while at and
    // kill_time keep whatever schedule held before. Every field is range-checked before the
    // narrowing casts below.
    if (!read_int_field(o, "at", 0, INT64_MAX, false, schedule.at, error) ||
        !read_int_field(o, "priority", 0, max_priority, false, priority, error) ||
        !read_int_field(o, "tries", 0, max_job_tries, false, tries, error) ||
        !read_int_field(o, "kill_time", 0, INT64_MAX, false, schedule.kill_time, error)) {
        // The field reader's message gets a prefix, so a bad priority reads "schedule: ...".
        error = "schedule: " + error;
        return false;
    }
    schedule.priority = static_cast<int>(priority);
    schedule.tries = static_cast<int>(tries);
    return true;
}

json schedule_json(const JobSchedule& s) {
    return json{{"at", s.at}, {"priority", s.priority}, {"tries", s.tries}, {"kill_time", s.kill_time}};
}

// Fields are read in order and the first failure stops the read. number and files are required;
// the rest are optional.
bool read_send(const json& j, Request& r, std::string& error) {
    if (!read_string_field(j, "number", max_name_length, true, r.number, error)) return false;
    if (!read_strings_field(j, "files", max_job_files, max_name_length, true, r.files, error)) return false;
    // An empty files array gets past the field reader, so it is refused here with the allowed
    // range named.
    if (r.files.empty()) {
        error = "a fax takes 1 to " + std::to_string(max_job_files) + " documents";
        return false;
    }
    if (!read_string_field(j, "notify", max_name_length, false, r.notify, error)) return false;
    if (!read_string_field(j, "report_to", max_name_length, false, r.report_to, error)) return false;
    if (!read_submission_id(j, false, r.submission, error)) return false;
    if (!read_schedule(j, r.schedule, error)) return false;
    if (!read_cover(j, r.cover, r.cover_fields, error)) return false;
    if (!read_bool_field(j, "proof", false, r.proof, error)) return false;
    if (!read_string_field(j, "webhook", max_webhook_url, false, r.webhook, error)) return false;
    // options may be left out. When it is present, each field inside is optional too, and an error
    // inside gets the prefix "options: ".
    if (j.contains("options")) {
        const json& o = j["options"];
        if (!o.is_object()) {
            error = "options: not a JSON object";
            return false;
        }
        if (!read_resolution(o, r.options.resolution, error) ||
            !read_bool_field(o, "fax_file", false, r.options.fax_file, error) ||
            !read_bool_field(o, "dither", false, r.options.dither, error) ||
            !read_bool_field(o, "one_d", false, r.options.one_d, error)) {
            error = "options: " + error;
            return false;
        }
    }
    return true;
}

// book_add: the entry; book_remove: its name and scope.
void book_request_json(const Request& r, json& j) {
    // name and shared go with both ops; number and company go only with book_add, as
    // read_book_request reads them.
    j["name"] = r.name;
    j["shared"] = r.shared;
    if (r.op == "book_add") {
        j["number"] = r.number;
        j["company"] = r.company;
    }
}

bool read_book_request(const json& j, Request& r, std::string& error) {
    if (!read_string_field(j, "name", max_book_text_bytes, true, r.name, error) ||
        !read_bool_field(j, "shared", false, r.shared, error))
        return false;
    // book_remove needs only the name and scope.
    if (r.op != "book_add") return true;
    return read_string_field(j, "number", max_number_length, true, r.number, error) &&
           read_string_field(j, "company", max_book_text_bytes, false, r.company, error);
}

// Each table serves both lookups of its enum: name from value and value from name.
constexpr std::array<std::pair<CancelResult, const char*>, 4> cancel_names{{
    {CancelResult::cancelled, "cancelled"},
    {CancelResult::in_call, "in_call"},
    {CancelResult::ended, "ended"},
    {CancelResult::not_found, "not_found"},
}};
constexpr std::array<std::pair<RetryResult, const char*>, 4> retry_names{{
    {RetryResult::queued, "queued"},
    {RetryResult::not_ended, "not_ended"},
    {RetryResult::delivered, "delivered"},
    {RetryResult::not_found, "not_found"},
}};

constexpr std::array<std::pair<RemoveResult, const char*>, 3> remove_names{{
    {RemoveResult::removed, "removed"},
    {RemoveResult::not_ended, "not_ended"},
    {RemoveResult::not_found, "not_found"},
}};

}  // namespace

// Writes each op's fields under the keys read_request reads. A send always carries all four
// options, with the resolution given by name, and leaves out its optional parts when they are
// unset.
json request_json(const Request& r) {
    json j{{"op", r.op}};
    if (r.op == "send") {
        j["number"] = r.number;
        j["files"] = r.files;
        j["notify"] = r.notify;
        j["report_to"] = r.report_to;
        j["options"] = json{{"resolution", resolution_name(r.options.resolution)},
                            {"fax_file", r.options.fax_file},
                            {"dither", r.options.dither},
                            {"one_d", r.options.one_d}};
        if (!r.submission.empty()) j["submission"] = r.submission;
        if (!r.schedule.empty()) j["schedule"] = schedule_json(r.schedule);
        if (r.cover) j["cover"] = cover_json(r.cover_fields);
        if (r.proof) j["proof"] = true;
        if (!r.webhook.empty()) j["webhook"] = r.webhook;
    } else if (r.op == "alter" || r.op == "resend") {
        j["job"] = r.job;
        // resend carries no schedule. Both ops carry a number only when a new one is set.
        if (r.op == "alter") j["schedule"] = schedule_json(r.schedule);
        if (!r.new_number.empty()) j["number"] = r.new_number;
    } else if (r.op == "find") {
        j["submission"] = r.submission;
    } else if (r.op == "book_add" || r.op == "book_remove") {
        book_request_json(r, j);
    } else if (r.op == "delete-fax") {
        j["fax"] = r.fax;
    } else if (r.op == "faxes") {
        j["search"] = r.search;
        j["offset"] = r.offset;
        j["limit"] = r.limit;
    } else if (r.op == "book_list") {
        j["offset"] = r.offset;
        j["limit"] = r.limit;
    } else if (r.op == "key_create") {
        j["name"] = r.name;
        j["scope"] = r.scope;
    } else if (r.op == "key_revoke") {
        j["key"] = r.key;
    } else if (r.op == "key_list") {
    } else if (r.op == "webhook_secret") {
        j["url"] = r.url;
    } else if (r.op != "list" && r.op != "web" && r.op != "status") {
        j["job"] = r.job;
    }
    return j;
}

json cover_json(const CoverFields& f) {
    return json{
        {"to", f.to}, {"company", f.company}, {"from", f.from}, {"regarding", f.regarding}, {"comments", f.comments}};
}

bool read_cover(const json& j, bool& wanted, CoverFields& f, std::string& error) {
    // An absent or null cover leaves wanted and f untouched, so a send without one keeps cover
    // false.
    if (!j.contains("cover") || j["cover"].is_null()) return true;
    const json& c = j["cover"];
    if (!c.is_object()) {
        error = "cover: not a JSON object";
        return false;
    }
    // The fields are read into a local and copied out only when all five pass, so a refused cover
    // leaves f as it was.
    CoverFields read;
    if (!read_string_field(c, "to", cover_field_max, false, read.to, error) ||
        !read_string_field(c, "company", cover_field_max, false, read.company, error) ||
        !read_string_field(c, "from", cover_field_max, false, read.from, error) ||
        !read_string_field(c, "regarding", cover_field_max, false, read.regarding, error) ||
        !read_string_field(c, "comments", cover_comments_max, false, read.comments, error)) {
        error = "cover: " + error;
        return false;
    }
    wanted = true;
    f = std::move(read);
    return true;
}

bool read_request(const std::string& payload, Request& request, std::string& error) {
    // Parsing runs without exceptions. Malformed JSON gives a discarded value, which is not an
    // object and is refused like any other non-object.
    const json j = json::parse(payload, nullptr, false);
    if (!j.is_object()) {
        error = "not a request";
        return false;
    }
    // Fields go into a fresh Request that is moved out only at the end, so a refused request
    // leaves the caller's untouched.
    Request r;
    if (!read_string_field(j, "op", 16, true, r.op, error)) return false;
    if (r.op == "send") {
        if (!read_send(j, r, error)) return false;
    } else if (r.op == "show" || r.op == "cancel" || r.op == "wait" || r.op == "delete") {
        // Job numbers start at 1, and these four ops need nothing more.
        if (!read_int_field(j, "job", 1, INT64_MAX, true, r.job, error)) return false;
    } else if (r.op == "find") {
        if (!read_submission_id(j, true, r.submission, error)) return false;
    } else if (r.op == "alter" || r.op == "resend") {
        if (!read_int_field(j, "job", 1, INT64_MAX, true, r.job, error) ||
            !read_string_field(j, "number", max_number_length, false, r.new_number, error) ||
            (r.op == "alter" && !read_schedule(j, r.schedule, error)))
            return false;
    } else if (r.op == "book_add" || r.op == "book_remove") {
        if (!read_book_request(j, r, error)) return false;
    } else if (r.op == "delete-fax") {
        if (!read_string_field(j, "fax", max_fax_name_length, true, r.fax, error)) return false;
        // The name must pass is_call_folder_name, the same check that MailOut applies to received
        // folders.
        if (!is_call_folder_name(r.fax)) {
            error = "fax: not the name of a received fax";
            return false;
        }
    } else if (r.op == "faxes") {
        if (!read_string_field(j, "search", max_faxes_search, false, r.search, error) ||
            !read_int_field(j, "offset", 0, 1'000'000'000, false, r.offset, error) ||
            !read_int_field(j, "limit", 1, max_faxes_listed, false, r.limit, error))
            return false;
        // Beyond the length limit, the search text must hold no control bytes.
        if (std::any_of(r.search.begin(), r.search.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
            error = "search: not printable text";
            return false;
        }
    } else if (r.op == "book_list") {
        // These are the defaults read_book_page starts from: offset 0 and a full page of
        // max_book_page.
        std::size_t offset = 0, limit = max_book_page;
        if (!read_book_page(j, offset, limit, error)) return false;
        r.offset = static_cast<std::int64_t>(offset);
        r.limit = static_cast<std::int64_t>(limit);
    } else if (r.op == "key_create") {
        if (!read_string_field(j, "name", max_api_key_name, false, r.name, error) ||
            !read_string_field(j, "scope", max_api_scope_text, true, r.scope, error))
            return false;
    } else if (r.op == "key_revoke") {
        if (!read_int_field(j, "key", 1, INT64_MAX, true, r.key, error)) return false;
    } else if (r.op == "webhook_secret") {
        if (!read_string_field(j, "url", max_webhook_url, true, r.url, error)) return false;
    } else if (r.op != "list" && r.op != "web" && r.op != "status" && r.op != "key_list") {
        error = "unknown request " + shown(r.op);
        return false;
    }
    request = std::move(r);
    return true;
}

// Worked layout: a 100-byte request and one 5000-byte document make size 4 + 100 + 4 + 5000 =
// 5108. documents[0] becomes {108, 5000}, and offset ends at 5108, equal to size.
bool read_kept_submission(std::uint64_t size, const ReadAt& read_at, KeptSubmission& kept, std::string& error) {
    // The length at `offset`, read as a frame's head; false at the end.
    const auto head = [&](std::uint64_t offset, std::uint64_t& length) {
        std::string h;
        // offset + 4 must fit within size, and the callback must return exactly 4 bytes.
        if (offset + 4 > size || !read_at(offset, 4, h) || h.size() != 4) return false;
        // Big-endian: the bytes 00 00 01 00 give 256.
        length = (std::uint64_t{static_cast<unsigned char>(h[0])} << 24) |
                 (std::uint64_t{static_cast<unsigned char>(h[1])} << 16) |
                 (std::uint64_t{static_cast<unsigned char>(h[2])} << 8) |
                 std::uint64_t{static_cast<unsigned char>(h[3])};
        return true;
    };
    std::uint64_t length = 0;
    // The request frame must lie wholly within size before its length is compared with
    // max_request_bytes.
    if (!head(0, length) || 4 + length > size) {
        error = "no whole request";
        return false;
    }
    if (length > max_request_bytes) {
        error = "a request of " + std::to_string(length) + " bytes is too large";
        return false;
    }
    std::string payload;
    if (!read_at(4, static_cast<std::size_t>(length), payload) || payload.size() != length) {
        error = "no whole request";
        return false;
    }
    KeptSubmission k;
    if (!read_request(payload, k.request, error)) return false;
    if (k.request.op != "send") {
        error = "not a fax to send";
        return false;
    }
    std::uint64_t offset = 4 + length;
    // There is one frame per name in files, in order; their count comes from the request, not from
    // the data.
    while (k.documents.size() < k.request.files.size()) {
        length = 0;
        // When the head reads but its frame runs past the end, an oversized length is reported as
        // too large rather than as cut short.
        if (!head(offset, length) || offset + 4 + length > size) {
            error = length > max_frame_bytes ? "a document of " + std::to_string(length) + " bytes is too large"
                                             : "a document is missing or cut short";
            return false;
        }
        if (length > max_frame_bytes) {
            error = "a document of " + std::to_string(length) + " bytes is too large";
            return false;
        }
        // Only offset and length are recorded, just past the 4-byte head; no document bytes are
        // read here.
        k.documents.push_back(KeptDocument{offset + 4, length});
        k.bytes += length;
        offset += 4 + length;
    }
    // Trailing bytes are refused, so the frames must fill size exactly.
    if (offset != size) {
        error = "bytes after the last document";
        return false;
    }
    kept = std::move(k);
    return true;
}

bool read_submission(const std::string& bytes, Submission& submission, std::string& error) {
    const ReadAt read_at = [&](std::uint64_t offset, std::size_t length, std::string& out) {
        // length is compared with what remains after offset, rather than adding offset and length,
        // so the sum cannot wrap.
        if (offset > bytes.size() || length > bytes.size() - offset) return false;
        out.assign(bytes, static_cast<std::size_t>(offset), length);
        return true;
    };
    KeptSubmission kept;
    if (!read_kept_submission(bytes.size(), read_at, kept, error)) return false;
    Submission s;
    s.request = std::move(kept.request);
    for (const KeptDocument& d : kept.documents)
        s.documents.push_back(bytes.substr(static_cast<std::size_t>(d.offset), static_cast<std::size_t>(d.length)));
    submission = std::move(s);
    return true;
}

bool valid_submission_id(const std::string& id) {
    if (id.size() != submission_id_length) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string new_submission_id() {
    // There are half as many random bytes as id digits, and each byte gives two hex digits, high
    // nibble first: the byte 0x3c gives "3c".
    unsigned char random[submission_id_length / 2];
    // When getrandom fails or returns fewer bytes, the caller gets an empty string.
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return "";
    std::string id;
    for (unsigned char b : random) id += "0123456789abcdef"[b >> 4], id += "0123456789abcdef"[b & 15];
    return id;
}

json error_answer(const std::string& message, bool again) {
    json j{{"ok", false}, {"error", message}};
    // again is written only when true, and answer_status reads it as false when absent.
    if (again) j["again"] = true;
    return j;
}

// With the replace handler, invalid UTF-8 in a message is written as the replacement character
// instead of throwing.
std::string answer_text(const json& answer) { return answer.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string error_text(const std::string& message, bool again) { return answer_text(error_answer(message, again)); }

// Reads an answer on the client's side: whether it was accepted, the reason for a refusal and
// whether it may be tried again.
AnswerStatus answer_status(const json& answer) {
    AnswerStatus s;
    std::string error;
    // An answer that is not an object, or lacks a boolean "ok", is treated as not understood.
    if (!answer.is_object() || !read_bool_field(answer, "ok", true, s.ok, error)) {
        s.ok = false;
        s.error = "kivod's answer is not understood";
        return s;
    }
    if (s.ok) return s;
    // This is the reason given when the answer has no "error".
    s.error = "refused";
    if (!read_string_field(answer, "error", max_name_length, false, s.error, error) ||
        !read_bool_field(answer, "again", false, s.again, error))
        s.error = "kivod's answer is not understood";
    // A refusal with an empty reason still says it was refused.
    if (s.error.empty()) s.error = "refused";
    return s;
}

const char* cancel_result_name(CancelResult result) {
    for (const auto& [r, name] : cancel_names)
        if (r == result) return name;
    // A value not found in the table is named "not_found".
    return "not_found";
}

// The match is exact and case-sensitive. An unknown name leaves result untouched and returns
// false.
bool cancel_result_from_name(const std::string& name, CancelResult& result) {
    for (const auto& [r, n] : cancel_names)
        if (name == n) {
            result = r;
            return true;
        }
    return false;
}

const char* retry_result_name(RetryResult result) {
    for (const auto& [r, name] : retry_names)
        if (r == result) return name;
    return "not_found";
}

bool retry_result_from_name(const std::string& name, RetryResult& result) {
    for (const auto& [r, n] : retry_names)
        if (name == n) {
            result = r;
            return true;
        }
    return false;
}

const char* remove_result_name(RemoveResult result) {
    for (const auto& [r, name] : remove_names)
        if (r == result) return name;
    return "not_found";
}

bool remove_result_from_name(const std::string& name, RemoveResult& result) {
    for (const auto& [r, n] : remove_names)
        if (name == n) {
            result = r;
            return true;
        }
    return false;
}

// Nests the user under "as", the key read_web_asker reads.
json web_asker_json(const WebAsker& asker) { return json{{"as", {{"uid", asker.uid}, {"admin", asker.admin}}}}; }

bool read_web_asker(const json& request, WebAsker& asker, std::string& error) {
    const json none;
    // A request that is not an object, or has no "as", is checked against a null value, so both
    // cases fail as "as: no user".
    const json& as = request.is_object() && request.contains("as") ? request["as"] : none;
    std::int64_t uid = 0;
    bool admin = false;
    if (!as.is_object()) {
        error = "as: no user";
        return false;
    }
    // uid is read as a 64-bit value bounded by UINT32_MAX, so the narrowing below keeps it whole.
    // Both fields are required.
    if (!read_int_field(as, "uid", 0, UINT32_MAX, true, uid, error) ||
        !read_bool_field(as, "admin", true, admin, error)) {
        error = "as: " + error;
        return false;
    }
    // asker is set only after both fields pass.
    asker = WebAsker{static_cast<std::uint32_t>(uid), admin};
    return true;
}

}  // namespace kivo

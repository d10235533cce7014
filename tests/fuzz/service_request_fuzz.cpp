// Any bytes as a request on the control socket, as a web link line's
// fields, as a kept submission in the spool, as a call child's report and
// as a line's status in kivod's answer, as kivosip's event lines: the readers must neither
// crash nor throw, and what they accept must hold: a request read back
// from its own JSON is the same request, and a submission brings exactly
// one document per name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "service/address_book_json.h"
#include "service/child_report.h"
#include "service/json_fields.h"
#include "service/line_status.h"
#include "service/messages.h"
#include "service/protocol.h"
#include "service/sip_events.h"
#include "service/line_reader.h"
#include "service/web_uploads.h"
#include "tests/fuzz/fuzz_check.h"

namespace kivo {
namespace {

void fuzz(const std::string& bytes) {
    Request r;
    std::string error;
    if (read_request(bytes, r, error)) {
        // Bytes that are not UTF-8 are replaced on the way out, as kivoq
        // writes them; a request of valid text comes back the same.
        const std::string again = request_json(r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        Request back;
        check(read_request(again, back, error), "a request written back is read");
        if (again == request_json(back).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
            check(back.op == r.op && back.job == r.job, "the same request");
        if (r.op == "send") check(!r.files.empty() && r.files.size() <= max_job_files, "1 to 99 documents");
    } else {
        check(!error.empty(), "a refusal says why");
    }

    // The same bytes as a whole kept submission, and framed as one.
    for (const std::string& kept : {bytes, frame(bytes)}) {
        Submission s;
        if (read_submission(kept, s, error)) {
            check(s.request.op == "send", "a kept submission sends");
            check(s.documents.size() == s.request.files.size(), "one document per name");
        }
    }

    // The web link's fields and the answers' flags.
    const nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
    std::string text;
    std::int64_t n = 0;
    bool flag = false;
    std::vector<std::string> list;
    if (read_string_field(j, "upload", 4096, true, text, error))
        for (const bool preview : {false, true}) {
            // An upload's folder is the page's own, one plain name deep.
            const std::string folder = web_upload_folder("/s", text, preview);
            check(folder.empty() || (folder.find("..") == std::string::npos &&
                                     folder.rfind(preview ? "/s/web/previews/" : "/s/web/uploads/", 0) == 0),
                  "an upload is a folder of the web page's own");
        }
    read_string_field(j, "token", 64, true, text, error);
    WebAsker as;
    if (!read_web_asker(j, as, error)) check(!error.empty(), "a request without its user says why");
    read_int_field(j, "job", 0, INT64_MAX, false, n, error);
    read_bool_field(j, "prepared", false, flag, error);
    read_strings_field(j, "names", 99, 4096, false, list, error);
    // An address book entry, as kivoq and the web page read kivod's list.
    BookEntry entry;
    if (book_entry_from_json(j, entry, error)) {
        BookEntry back;
        check(book_entry_from_json(book_entry_json(entry), back, error) && back.name == entry.name &&
                  back.number == entry.number && back.company == entry.company && back.shared == entry.shared,
              "an entry written back is the same entry");
    }
    const AnswerStatus status = answer_status(j);
    check(status.ok || !status.error.empty(), "a failed answer says why");

    // A call child's report: what is read comes back the same, and taken
    // into a line's status it shows no control character.
    if (const std::optional<ChildReport> r = read_child_report(bytes)) {
        const std::optional<ChildReport> back = read_child_report(child_report_line(*r));
        check(back && back->kind == r->kind && back->page == r->page && back->pages == r->pages &&
                  back->rate == r->rate && back->ecm == r->ecm,
              "a report written back is the same report");
        LineStatus line;
        line.line = "l";
        line_take_report(line, *r, 0);
        for (const char c : line_status_text(line, 0))
            check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "no control character in a line's status");
    }
    if (const std::optional<LineStatus> line = line_status_from_json(j)) {
        for (const char c : line_status_text(*line, 0))
            check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "no control character in a line's status");
        check(line_status_from_json(line_status_json(*line)).has_value(), "a status written back is read");
    }

    // kivosip's events: what is read comes back the same, its numbers hold
    // dial characters only and its reason no control character; split
    // into lines as the pipe's reader splits them, none is over the limit.
    if (const std::optional<SipEvent> e = read_sip_event(bytes, error)) {
        const std::optional<SipEvent> back = read_sip_event(sip_event_json(*e).dump(), error);
        check(back && sip_event_json(*back) == sip_event_json(*e), "an event written back is the same event");
        for (const std::string* number : {&e->caller, &e->called})
            check(number->size() <= max_sip_number_bytes &&
                      number->find_first_not_of(
                          "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+*#._-,") == std::string::npos,
                  "dial characters only");
        for (const char c : e->reason) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "a printable reason");
    } else {
        check(!error.empty(), "a dropped event says why");
    }
    LineReader reader(64);
    std::size_t taken = 0;
    reader.take(
        bytes.data(), bytes.size(),
        [&](const std::string& l) {
            check(l.size() <= 64 && l.find('\n') == std::string::npos, "a line within the limit");
            taken += l.size();
        },
        [] {});
    reader.finish([&](const std::string& l) { check(l.size() <= 64, "a last line within the limit"); });
    check(taken <= bytes.size(), "no line made up");
}

}  // namespace
}  // namespace kivo

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kivo::fuzz(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}

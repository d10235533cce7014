// The record of one received fax, kept beside its files as
// received/<folder>/fax.json so that the web page and the mailer tell a
// fax without reading the call log. kivod's receiving child writes it at
// the end of every answered call that left a folder:
//
//   {"time": "2026-12-13T07:49:05", "remote_id": "...", "pages": 2,
//    "refused": 0, "status": "received", "reason": "fax received",
//    "pdf": "fax.pdf", "port": "/dev/ttyS0", "caller": "", "called": ""}
//
// `remote_id` is the caller's identifier as sent (bytes that are not UTF-8
// become U+FFFD): readers make it printable before showing it. A folder is
// named by the call's time ("2026-12-13_074905", "-2" for a second call in
// that second); only such names are read, so no other name becomes a path.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kivo {

struct ReceivedFax {
    std::string folder;     // the folder's name (not in the record: its place)
    std::string time;       // local time the call began, ISO 8601 without zone
    std::string remote_id;  // as sent
    int pages = 0;          // pages received
    int refused = 0;        // pages answered with RTN
    std::string status;     // "received", "incomplete" or "failed"
    std::string reason;     // one line: what the call ended with
    std::string pdf;        // the PDF's file name inside the folder; empty when none
    std::string port;       // the modem's device
    std::string caller;     // the caller's number where the line gave it; empty when not
    std::string called;     // the number dialled (DID) where the line gave it; empty when not
};

inline constexpr const char* received_fax_file = "fax.json";

// True for a name a call folder can have: digits, '_' and '-' only.
bool is_call_folder_name(const std::string& name);

// The status word for a call's exit status and pages (kivorec's meaning:
// 255 no fax, the page count when every page was kept).
const char* received_fax_status(int status, int pages);

// Writes `folder`/fax.json whole (a temporary file renamed into place).
// False with a one-line reason in `error`.
bool write_received_fax(const std::string& folder, const ReceivedFax& fax, std::string& error);

// Reads `folder`/fax.json; nothing when the folder's name is not a call
// time, or the record is missing or not one.
std::optional<ReceivedFax> read_received_fax(const std::string& folder);

// A fax on the control socket (kivoq faxes): the record's fields and its
// folder's name. Read back with every field's type and size checked;
// nullopt for an object that is no such fax.
nlohmann::json received_fax_json(const ReceivedFax& fax);
std::optional<ReceivedFax> received_fax_from_json(const nlohmann::json& j);

// Every readable record in the call folders of `received_dir`, newest
// first (by the folder's name, which is the call's time).
std::vector<ReceivedFax> list_received_faxes(const std::string& received_dir);

}  // namespace kivo

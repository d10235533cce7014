/*
 * Writes, reads and lists the fax.json record kept in each call folder under a received directory,
 * and turns records into and out of the JSON sent on the control socket. A folder is read only
 * when its last path component passes is_call_folder_name and its record is a regular file of at
 * most 64 KiB; missing or mistyped fields then read as empty text or zero. list_received_faxes
 * gathers every readable folder and sorts it newest first with call_order. received_fax_from_json
 * checks each field's type and size, and rejects any folder name that a call folder could not
 * have.
 */
#include "service/received_fax.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/output_file.h"
#include "service/json_fields.h"

namespace kivo {

using nlohmann::json;

namespace {

// A record is a few hundred bytes; anything much larger is not one.
constexpr std::uintmax_t max_record_bytes = 64 * 1024;

// Drops trailing slashes and keeps what follows the last slash: "received/2026-12-13_074905/"
// gives "2026-12-13_074905", and a name without a slash comes back whole. A lone "/" gives an
// empty name, which is_call_folder_name rejects.
std::string name_of(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const std::size_t slash = folder.rfind('/');
    return slash == std::string::npos ? folder : folder.substr(slash + 1);
}

// Folder names in call order: by the time, then by the number a second
// call in the same second got ("-2" before "-10").
struct CallOrder {
    // The name up to the dash that follows '_'; for a first call in its second, the whole name.
    std::string time;
    // 1 for the first call in a second, so a first call sorts just before its "-2".
    long serial = 1;
};
CallOrder call_order(const std::string& name) {
    const std::size_t time_end = name.find('_');
    // Searching from '_' skips the date's own dashes. A name with no '_' has no serial and is
    // compared whole.
    const std::size_t dash = time_end == std::string::npos ? time_end : name.find('-', time_end);
    if (dash == std::string::npos) return {name, 1};
    // "2026-12-13_074905-2" gives {"2026-12-13_074905", 2}. Non-digits after the dash give serial
    // 0.
    return {name.substr(0, dash), std::strtol(name.c_str() + dash + 1, nullptr, 10)};
}

}  // namespace

// '.' and '/' are not allowed, so no accepted name can climb out of the folder it is joined to.
// The 64-character cap is the same as the folder size that received_fax_from_json allows.
bool is_call_folder_name(const std::string& name) {
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
    });
}

const char* received_fax_status(int status, int pages) {
    if (status == 255 || pages == 0) return "failed";
    // The page count is masked to 8 bits to match an exit status, which keeps only its low byte.
    // With all 300 pages kept the status is 44 (300 & 0xFF), giving "received". With 2 pages and
    // status 1, the result is "incomplete".
    return status == (pages & 0xFF) ? "received" : "incomplete";
}

bool write_received_fax(const std::string& folder, const ReceivedFax& fax, std::string& error) {
    // A missing PDF is written as JSON null. On reading, text_of turns null back into an empty
    // name.
    const json record = {{"time", fax.time},
                         {"remote_id", fax.remote_id},
                         {"pages", fax.pages},
                         {"refused", fax.refused},
                         {"status", fax.status},
                         {"reason", fax.reason},
                         {"pdf", fax.pdf.empty() ? json(nullptr) : json(fax.pdf)},
                         {"port", fax.port},
                         {"caller", fax.caller},
                         {"called", fax.called}};
    // The identifier is the caller's bytes: what is not UTF-8 is replaced
    // rather than failing the record.
    const std::string text = record.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
    OutputFile out;
    // Nothing is written except through OutputFile. When open or commit fails, the reason is left
    // in error and the result is false.
    if (!out.open(folder + "/" + received_fax_file, error)) return false;
    std::fwrite(text.data(), 1, text.size(), out.file());
    return out.commit(error);
}

std::optional<ReceivedFax> read_received_fax(const std::string& folder) {
    ReceivedFax fax;
    fax.folder = name_of(folder);
    if (!is_call_folder_name(fax.folder)) return std::nullopt;
    const std::string path = folder + "/" + received_fax_file;
    std::error_code ec;
    // With the error_code overloads, a missing file fails is_regular_file instead of throwing. A
    // failed file_size returns the largest uintmax_t, which is over the cap.
    if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) > max_record_bytes)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions off, malformed text parses to a discarded value. That value is not an
    // object, so the record is refused.
    const json r = json::parse(text.str(), nullptr, false);
    if (!r.is_object()) return std::nullopt;
    // A missing or mistyped key reads as empty text or zero instead of failing the record.
    const auto text_of = [&](const char* key) {
        return r.contains(key) && r[key].is_string() ? r[key].get<std::string>() : std::string();
    };
    const auto number_of = [&](const char* key) {
        return r.contains(key) && r[key].is_number_integer() ? r[key].get<int>() : 0;
    };
    fax.time = text_of("time");
    fax.remote_id = text_of("remote_id");
    fax.pages = number_of("pages");
    fax.refused = number_of("refused");
    fax.status = text_of("status");
    fax.reason = text_of("reason");
    fax.pdf = text_of("pdf");
    fax.port = text_of("port");
    fax.caller = text_of("caller");
    fax.called = text_of("called");
    // The PDF is a name inside the folder, never a path.
    if (fax.pdf.find('/') != std::string::npos || fax.pdf == "." || fax.pdf == "..") fax.pdf.clear();
    // status is the only field a record must have for it to count.
    if (fax.status.empty()) return std::nullopt;
    return fax;
}

json received_fax_json(const ReceivedFax& fax) {
    return json{{"folder", fax.folder}, {"time", fax.time},     {"remote_id", fax.remote_id}, {"pages", fax.pages},
                {"refused", fax.refused}, {"status", fax.status}, {"reason", fax.reason},       {"pdf", fax.pdf},
                {"port", fax.port},     {"caller", fax.caller}, {"called", fax.called}};
}

std::optional<ReceivedFax> received_fax_from_json(const json& j) {
    // Sizes: a folder's name, a time, an identifier of 20 characters of
    // up to 3 bytes each (far more is taken), a line of text, a path.
    ReceivedFax fax;
    // read_int_field fills 64-bit values. The 0..INT_MAX bounds keep the int casts below lossless.
    std::int64_t pages = 0, refused = 0;
    std::string error;
    // The chain stops at the first field that fails. Its message is dropped, so the caller only
    // sees nullopt. The folder name is checked last, once it has been read.
    if (!j.is_object() || !read_string_field(j, "folder", 64, true, fax.folder, error) ||
        !read_string_field(j, "time", 64, true, fax.time, error) ||
        !read_string_field(j, "remote_id", 256, true, fax.remote_id, error) ||
        !read_int_field(j, "pages", 0, INT_MAX, true, pages, error) ||
        !read_int_field(j, "refused", 0, INT_MAX, true, refused, error) ||
        !read_string_field(j, "status", 32, true, fax.status, error) ||
        !read_string_field(j, "reason", 1024, true, fax.reason, error) ||
        !read_string_field(j, "pdf", 256, true, fax.pdf, error) ||
        !read_string_field(j, "port", 4096, true, fax.port, error) ||
        !read_string_field(j, "caller", 256, true, fax.caller, error) ||
        !read_string_field(j, "called", 256, true, fax.called, error) || !is_call_folder_name(fax.folder))
        return std::nullopt;
    fax.pages = static_cast<int>(pages);
    fax.refused = static_cast<int>(refused);
    return fax;
}

std::vector<ReceivedFax> list_received_faxes(const std::string& received_dir) {
    std::vector<ReceivedFax> faxes;
    std::error_code ec;
    // With the error_code form, a missing or unreadable directory gives an empty list instead of
    // an exception.
    for (const auto& e : std::filesystem::directory_iterator(received_dir, ec)) {
        const std::string name = e.path().filename().string();
        // Entries with another kind of name, non-directories and folders whose record is
        // unreadable are all skipped.
        if (!is_call_folder_name(name) || !e.is_directory(ec)) continue;
        if (std::optional<ReceivedFax> fax = read_received_fax(received_dir + "/" + name)) faxes.push_back(*fax);
    }
    std::sort(faxes.begin(), faxes.end(), [](const ReceivedFax& a, const ReceivedFax& b) {
        const CallOrder x = call_order(a.folder), y = call_order(b.folder);
        // Times are compared as text, which follows the calendar for this fixed-width digit
        // format. Serials are compared as numbers, so within one second "-10" is listed before
        // "-2", and both before the unnumbered first call.
        return x.time != y.time ? x.time > y.time : x.serial > y.serial;
    });
    return faxes;
}

}  // namespace kivo

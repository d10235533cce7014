/*
 * Keeps the received faxes' records in a map ordered newest first and answers inbox pages from it.
 * Each page call runs refresh under one mutex. refresh makes a full pass over the folder when the
 * folder's stamp changed or a minute passed, and in that pass it reads again only the records
 * whose stamp moved. Otherwise it retries only the folders still lacking a record. page then
 * filters the map and takes a slice of it.
 */
#include "web/inbox_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <set>

namespace kivo {

namespace {

// A record's change time and size as one key; false when it is missing.
bool record_stamp(const std::string& path, std::string& stamp) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Nanoseconds and size both count, so a record rewritten within one second still gets a new
    // stamp.
    stamp =
        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_size);
    return true;
}

bool read_count(const std::string& text, std::size_t& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: an empty string, a sign, "12x" or a value past size_t are
    // refused.
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool holds(const std::string& text, const std::string& lower_q) {
    return std::search(text.begin(), text.end(), lower_q.begin(), lower_q.end(),
                       [](char a, char b) { return lower(a) == b; }) != text.end();
}

}  // namespace

bool read_inbox_query(const std::string* offset, const std::string* limit, const std::string* q, InboxQuery& query,
                      std::string& error) {
    InboxQuery out;
    if (offset != nullptr && (!read_count(*offset, out.offset) || out.offset > 1'000'000'000)) {
        error = "offset must be a number from 0";
        return false;
    }
    if (limit != nullptr) {
        if (!read_count(*limit, out.limit) || out.limit == 0) {
            error = "limit must be a number from 1";
            return false;
        }
        // Example: a limit of "500" is taken as 100.
        out.limit = std::min(out.limit, inbox_max_limit);
    }
    if (q != nullptr) {
        if (q->size() > inbox_max_query) {
            error = "q must be at most " + std::to_string(inbox_max_query) + " bytes";
            return false;
        }
        // Bytes from 0x80 up pass this check, so UTF-8 text is allowed.
        if (std::any_of(q->begin(), q->end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
            error = "q must be printable text";
            return false;
        }
        out.q = *q;
    }
    // Written only on success, so the caller's query is left untouched on error.
    query = std::move(out);
    return true;
}

bool inbox_match(const ReceivedFax& fax, const std::string& q) {
    std::string lower_q = q;
    for (char& c : lower_q) c = lower(c);
    for (const std::string* field :
         {&fax.time, &fax.folder, &fax.remote_id, &fax.status, &fax.reason, &fax.port, &fax.caller, &fax.called})
        if (holds(*field, lower_q)) return true;
    return false;
}

InboxIndex::InboxIndex(std::string received_dir) : dir_(std::move(received_dir)) {}

namespace {

// "2026-12-13_074905-2": the time, then the serial of a second call in
// that second, then the name.
std::tuple<std::string, long, std::string> folder_key(const std::string& name) {
    const std::size_t underscore = name.find('_');
    const std::size_t dash = underscore == std::string::npos ? underscore : name.find('-', underscore);
    // Example: "2026-12-13_074905-2" gives ("2026-12-13_074905", 2, name). A name with no dash
    // after the underscore gets serial 1, so under std::greater the second call of that second
    // sorts before the first.
    if (dash == std::string::npos) return {name, 1, name};
    return {name.substr(0, dash), std::strtol(name.c_str() + dash + 1, nullptr, 10), name};
}

// A folder's change time as a key; empty when it is missing.
std::string folder_stamp(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {};
    return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// How long a record rewritten in place may go unseen.
constexpr std::chrono::seconds full_pass_every{60};

}  // namespace

bool InboxIndex::take(const std::string& name, std::set<Key, std::greater<>>* present) {
    std::string stamp;
    // No regular record yet: the caller decides whether the folder waits in pending_.
    if (!record_stamp(dir_ + "/" + name + "/" + received_fax_file, stamp)) return false;
    const Key key = folder_key(name);
    if (present != nullptr) present->insert(key);
    Entry& entry = entries_[key];
    // An unchanged stamp skips the read. A new key starts with an empty stamp, so it is always
    // read.
    if (entry.stamp == stamp) return true;
    entry.stamp = stamp;
    const std::optional<ReceivedFax> fax = read_received_fax(dir_ + "/" + name);
    // An unreadable record stays with readable false: it is hidden from pages and not read again
    // until its stamp moves.
    entry.readable = fax.has_value();
    entry.fax = fax.value_or(ReceivedFax{});
    entry.fax.folder = name;
    return true;
}

void InboxIndex::full_pass() {
    std::set<Key, std::greater<>> present;
    pending_.clear();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
        const std::string name = e.path().filename().string();
        if (is_call_folder_name(name) && !take(name, &present) && e.is_directory(ec)) pending_.insert(name);
    }
    // Faxes deleted since are forgotten.
    for (auto it = entries_.begin(); it != entries_.end();)
        it = present.count(it->first) != 0 ? std::next(it) : entries_.erase(it);
}

void InboxIndex::refresh() {
    const std::string stamp = folder_stamp(dir_);
    const auto now = std::chrono::steady_clock::now();
    // The first call always takes this branch, since dir_stamp_ starts empty and stamp is either
    // empty or differs from it.
    if (stamp.empty() || stamp != dir_stamp_ || now - full_at_ >= full_pass_every) {
        full_pass();
        dir_stamp_ = stamp;
        full_at_ = now;
        return;
    }
    // take with no present set only adds entries; folders whose record has appeared leave
    // pending_.
    for (auto it = pending_.begin(); it != pending_.end();)
        it = take(*it, nullptr) ? pending_.erase(it) : std::next(it);
}

InboxPage InboxIndex::page(const InboxQuery& query) {
    std::lock_guard<std::mutex> hold(mutex_);
    refresh();
    InboxPage out;
    for (const auto& [key, entry] : entries_) {
        if (!entry.readable || (!query.q.empty() && !inbox_match(entry.fax, query.q))) continue;
        // Example: offset 50, limit 50 and 120 matches give the 51st to the 100th fax, with a
        // total of 120.
        if (out.total >= query.offset && out.faxes.size() < query.limit) out.faxes.push_back(entry.fax);
        ++out.total;
    }
    return out;
}

}  // namespace kivo

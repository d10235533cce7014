// The received faxes as the inbox shows them, a page at a time and by a
// search. The records are kept in memory, newest first, and brought up to
// date at each request: a pass over the folder's names and their records'
// stamps when the folder changed (only a record that is new or changed is
// read again), else a look at the folders still waiting for their record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "service/received_fax.h"

namespace kivo {

// What the inbox asks for: `limit` faxes from `offset`, of those whose
// fields hold `q` (any case; empty: every fax).
struct InboxQuery {
    std::size_t offset = 0;
    std::size_t limit = 50;
    std::string q;
};

inline constexpr std::size_t inbox_max_limit = 100;
inline constexpr std::size_t inbox_max_query = 200;

// The query of `?offset=&limit=&q=` (each may be missing; nullptr for
// one not given). A limit above inbox_max_limit is taken as that; a
// value that is no number, an offset past a billion, a limit of 0, or a
// search longer than inbox_max_query bytes or with control characters is
// refused: false with a one-line `error`.
bool read_inbox_query(const std::string* offset, const std::string* limit, const std::string* q, InboxQuery& query,
                      std::string& error);

// Whether the fax's fields (time, folder, remote ID, status, reason, port)
// hold `q`, ASCII letters in any case.
bool inbox_match(const ReceivedFax& fax, const std::string& q);

struct InboxPage {
    std::vector<ReceivedFax> faxes;  // the page, newest first
    std::size_t total = 0;           // the faxes that match, on every page
};

class InboxIndex {
public:
    explicit InboxIndex(std::string received_dir);
    // A page of the faxes as they are now. Safe from several threads.
    InboxPage page(const InboxQuery& query);

private:
    // A folder's order: the call's time, then its serial ("-2") in that
    // second, then its name.
    using Key = std::tuple<std::string, long, std::string>;
    struct Entry {
        std::string stamp;  // the record's change time and size when read
        bool readable = false;
        ReceivedFax fax;
    };
    void refresh();
    void full_pass();
    // The folder `name`'s record read again when its stamp changed; false
    // when it has none (yet).
    bool take(const std::string& name, std::set<Key, std::greater<>>* present);

    std::string dir_;
    std::mutex mutex_;
    std::map<Key, Entry, std::greater<>> entries_;
    // A fax folder is made when its call begins and its record written at
    // the end: folders seen without a record are looked at on each request.
    std::set<std::string> pending_;
    // The folder's own stamp at the last full pass, and when that was: a
    // folder added or removed changes it; a record rewritten in place is
    // seen at the next full pass, a minute later at most.
    std::string dir_stamp_;
    std::chrono::steady_clock::time_point full_at_{};
};

}  // namespace kivo

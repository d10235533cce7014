// The job store gone while the jobs' folders are still there (a queue.db
// deleted, or truncated to nothing by a full disk or a bad restore):
// opening it would make a new, empty store and lose every job without a
// word. kivod refuses to start instead.
#pragma once

#include <string>

namespace kivo {

// Empty when the store at STATE/queue.db may be opened (it holds data, or
// no job folder waits for it); otherwise the one line that says why not
// ("STATE/queue.db is missing or empty but STATE/jobs holds N jobs; ...").
std::string lost_store(const std::string& state);

}  // namespace kivo

/*
 * Decides whether kivod may open its job store. A queue.db larger than zero bytes passes.
 * Otherwise the folders under jobs/ whose names are all digits are counted, and when there are
 * any, a missing or empty store gets a message that gives the count.
 */
#include "service/lost_store.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace kivo {

std::string lost_store(const std::string& state) {
    const std::string db = state + "/queue.db";
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(db, ec);
    if (!ec && size > 0) return std::string();
    // A job's folder is named by its number alone.
    std::size_t jobs = 0;
    for (const auto& e : std::filesystem::directory_iterator(state + "/jobs", ec)) {
        const std::string name = e.path().filename().string();
        std::error_code type_ec;
        if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
            e.is_directory(type_ec))
            ++jobs;
    }
    // An absent or unreadable jobs/ also ends here, because the iterator built with an error code
    // yields no entries.
    if (jobs == 0) return std::string();
    return db + " is missing or empty but " + state + "/jobs holds " + std::to_string(jobs) + " job" +
           (jobs == 1 ? "" : "s") + "; restore it or move jobs/ aside";
}

}  // namespace kivo

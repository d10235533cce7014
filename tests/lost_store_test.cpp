// kivod's start refuses a job store that is missing or empty while job
// folders wait for it, instead of beginning a new, empty queue.
#include "service/lost_store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kivo {
namespace {

TEST(LostStore, AMissingOrEmptyStoreWithJobFoldersStopsTheStart) {
    struct Case {
        const char* what;
        const char* db;  // the store's content; nullptr: no file
        std::vector<const char*> jobs;
        bool refused;
    };
    const Case cases[] = {
        {"a first start", nullptr, {}, false},
        {"a store with data", "SQLite format 3", {"1", "2"}, false},
        {"an empty store, no job folder", "", {}, false},
        {"an empty store with job folders", "", {"1", "7"}, true},
        {"no store with a job folder", nullptr, {"12"}, true},
        {"no store, only other entries in jobs/", nullptr, {"tmp", "1.part"}, false},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        const std::string state = dir.path() + "state";
        std::filesystem::create_directories(state + "/jobs");
        if (c.db != nullptr) std::ofstream(state + "/queue.db") << c.db;
        for (const char* j : c.jobs) std::filesystem::create_directory(state + "/jobs/" + j);
        const std::string line = lost_store(state);
        EXPECT_EQ(!line.empty(), c.refused) << c.what << ": " << line;
        if (c.refused) {
            EXPECT_EQ(line, state + "/queue.db is missing or empty but " + state + "/jobs holds " +
                                std::to_string(c.jobs.size()) + (c.jobs.size() == 1 ? " job" : " jobs") +
                                "; restore it or move jobs/ aside")
                << c.what;
        }
    }
}

}  // namespace
}  // namespace kivo

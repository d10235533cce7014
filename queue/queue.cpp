/*
 * The default tally takes every job from jobs(), so reservations are left out, and the map orders
 * the result by state.
 */
#include "queue/queue.h"

#include <map>

namespace kivo {

std::vector<std::pair<JobState, std::int64_t>> Queue::state_counts() {
    std::map<JobState, std::int64_t> counts;
    for (const Job& j : jobs(std::nullopt)) ++counts[j.state];
    return {counts.begin(), counts.end()};
}

}  // namespace kivo

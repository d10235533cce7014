// A job as the web API shows it (GET /api/jobs/ID), and as a job's webhook
// posts it when the job ends: the same fields in both.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "queue/queue.h"

namespace kivo {

// `state`: kivod's state folder (where the proof of sending is looked
// for); `phase`, `line`: the job's call under way (empty: none). Text from
// outside (a recipient, a reason) has its control characters escaped.
nlohmann::json job_api_json(const Job& job, const std::string& state, const std::string& phase,
                            const std::string& line);

}  // namespace kivo

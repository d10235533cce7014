// Jobs and attempts as the control socket tells them (JSON objects), and
// back, for kivoq and for the web page and mail gateway to come.
#pragma once

#include <nlohmann/json.hpp>

#include <vector>

#include "queue/job.h"
#include "queue/queue.h"
#include "service/line_status.h"

namespace kivo {

nlohmann::json job_json(const Job& job);
// A job, and while it is in a call on one of `lines`, the call's phase
// ("phase") and its line ("line") in place of nothing.
nlohmann::json job_json(const Job& job, const std::vector<LineStatus>& lines);
nlohmann::json attempt_json(const Attempt& attempt);
Job job_from_json(const nlohmann::json& j);

// The most jobs one list answer holds, and the longest search of one.
inline constexpr std::size_t max_job_page = 100;
inline constexpr std::size_t max_job_search = 200;

// A request's page of jobs: "offset" (0 to a billion), "limit" (1 to
// max_job_page) and "q" (at most max_job_search bytes, no control
// characters), each optional; `paged` tells whether any was given. False
// with `error` naming the field that is wrong.
bool read_job_page(const nlohmann::json& request, bool& paged, JobQuery& query, std::string& error);
Attempt attempt_from_json(const nlohmann::json& j);

}  // namespace kivo

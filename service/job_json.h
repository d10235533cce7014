// Jobs and attempts as the control socket tells them (JSON objects), and
// back, for kivoq and for the web page and mail gateway to come.
#pragma once

#include <nlohmann/json.hpp>

#include <vector>

#include "queue/job.h"
#include "service/line_status.h"

namespace kivo {

nlohmann::json job_json(const Job& job);
// A job, and while it is in a call on one of `lines`, the call's phase
// ("phase") and its line ("line") in place of nothing.
nlohmann::json job_json(const Job& job, const std::vector<LineStatus>& lines);
nlohmann::json attempt_json(const Attempt& attempt);
Job job_from_json(const nlohmann::json& j);
Attempt attempt_from_json(const nlohmann::json& j);

}  // namespace kivo

// Jobs and attempts as the control socket tells them (JSON objects), and
// back, for kivoq and for the web page and mail gateway to come.
#pragma once

#include <nlohmann/json.hpp>

#include "queue/job.h"

namespace kivo {

nlohmann::json job_json(const Job& job);
nlohmann::json attempt_json(const Attempt& attempt);
Job job_from_json(const nlohmann::json& j);
Attempt attempt_from_json(const nlohmann::json& j);

}  // namespace kivo

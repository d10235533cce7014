/*
 * Builds the JSON object for one job: page image URLs, an optional proof URL, times as local ISO
 * text and the owner's login name. Free text is passed through control_escaped first.
 */
#include "service/job_api_json.h"

#include <pwd.h>

#include <cstdio>
#include <filesystem>

#include "platform/wall_clock.h"
#include "service/log_line.h"
#include "service/proof_of_sending.h"
#include "service/state_layout.h"

namespace kivo {

namespace {

// Local time without a zone offset.
std::string iso_time(std::int64_t t) { return local_time_text(t, "%Y-%m-%dT%H:%M:%S"); }

std::string user_name(std::uint32_t uid) {
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    // An unknown uid, or an entry too large for the 4096-byte buffer, shows as the decimal uid.
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return found->pw_name;
    return std::to_string(uid);
}

}  // namespace

nlohmann::json job_api_json(const Job& j, const std::string& state, const std::string& phase,
                            const std::string& line) {
    using nlohmann::json;
    json urls = json::array();
    // A job still preparing lists no pages. Job 7 with 2 pages gives /api/jobs/7/pages/1.png and
    // /api/jobs/7/pages/2.png.
    if (j.state != JobState::preparing)
        for (int n = 1; n <= j.pages; ++n)
            urls.push_back("/api/jobs/" + std::to_string(j.id) + "/pages/" + std::to_string(n) + ".png");
    // next_try is shown only while the job can still be tried: queued or waiting, otherwise null.
    const bool due = j.state == JobState::queued || j.state == JobState::waiting;
    // The proof's address once kivod made it, else null.
    std::error_code ec;
    // The proof URL appears only for an ended job whose folder holds a regular proof file. A
    // filesystem error counts as no proof.
    const bool proof =
        job_state_final(j.state) && std::filesystem::is_regular_file(proof_path(job_folder(state, j.id)), ec);
    return json{{"id", j.id},
                {"number", j.number},
                {"recipient", control_escaped(j.recipient)},
                {"state", job_state_name(j.state)},
                {"pages", j.pages},
                {"pages_confirmed", j.pages_confirmed},
                {"resolution", j.fine ? "fine" : "standard"},
                {"tries", j.tries},
                {"dials", j.dials},
                {"attempts", j.attempt},
                {"reason", control_escaped(j.reason)},
                {"phase", phase.empty() ? json(nullptr) : json(control_escaped(phase))},
                {"line", line.empty() ? json(nullptr) : json(control_escaped(line))},
                {"submitted", iso_time(j.submitted)},
                {"next_try", due ? json(iso_time(j.next_try)) : json(nullptr)},
                {"owner", user_name(j.owner)},
                {"priority", j.priority},
                {"page_urls", urls},
                {"proof_url", proof ? json("/api/jobs/" + std::to_string(j.id) + "/proof.pdf") : json(nullptr)}};
}

}  // namespace kivo

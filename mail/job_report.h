// The report mailed when a fax job ends (delivered, failed after its last
// try, or cancelled): to the address the job was submitted with, else to
// its owner's local account. It says what became of the job, the number,
// pages confirmed of pages, every attempt (its time, port and outcome) and
// shows the first page as a small PNG.
#pragma once

#include <string>
#include <vector>

#include "mail/mail_message.h"
#include "queue/job.h"

namespace kivo {

// The width of the first page's picture, in pixels.
inline constexpr int report_picture_width = 300;

// The message for `job`, whose first page is the page file `first_page`.
// A page that cannot be drawn leaves the picture out and says why.
OutgoingMail job_report(const Job& job, const std::vector<Attempt>& attempts, const std::string& first_page,
                        const std::string& from, const std::string& to);

}  // namespace kivo

#include "mail/job_report.h"

#include <ctime>
#include <sstream>

#include "document/page_png.h"
#include "queue/address_book_store.h"
#include "platform/wall_clock.h"

namespace kivo {

namespace {

std::string local_time(std::int64_t seconds) {
    return seconds <= 0 ? "-" : local_time_text(seconds, "%Y-%m-%d %H:%M:%S");
}

// What became of the job, in a word for the subject and a sentence.
const char* verdict(JobState state) {
    switch (state) {
    case JobState::done: return "delivered";
    case JobState::cancelled: return "cancelled";
    default: return "failed";
    }
}

std::string attempt_line(const Attempt& a) {
    std::ostringstream line;
    line << "  " << a.number << "  " << local_time(a.start) << "  " << mail_printable(a.port) << "  "
         << (a.ended ? call_outcome_name(a.outcome) : "under way");
    if (a.pages == 1) line << ", page " << a.first_page << " confirmed";
    if (a.pages > 1) line << ", pages " << a.first_page << "-" << a.first_page + a.pages - 1 << " confirmed";
    if (!a.reason.empty()) line << " (" << mail_printable(a.reason) << ")";
    return line.str();
}

}  // namespace

OutgoingMail job_report(const Job& job, const std::vector<Attempt>& attempts, const std::string& first_page,
                        const std::string& from, const std::string& to) {
    OutgoingMail mail;
    mail.from = from;
    mail.to = {to};
    const std::string pages = std::to_string(job.pages_confirmed) + " of " + std::to_string(job.pages);
    const std::string to_whom = job.number + recipient_suffix(job.recipient);
    mail.subject = "Fax to " + to_whom + ": " + verdict(job.state) + " (" + pages + " pages)";
    std::ostringstream text;
    switch (job.state) {
    case JobState::done: text << "Your fax to " << to_whom << " was delivered.\n\n"; break;
    case JobState::cancelled: text << "Your fax to " << to_whom << " was cancelled.\n\n"; break;
    default: text << "Your fax to " << to_whom << " could not be delivered.\n\n"; break;
    }
    text << "Job:        " << job.id << "\n";
    text << "Number:     " << job.number << "\n";
    if (!job.recipient.empty()) text << "Name:       " << mail_printable(job.recipient) << "\n";
    text << "Pages:      " << pages << " confirmed by the receiving fax machine\n";
    text << "Result:     " << mail_printable(job.reason.empty() ? verdict(job.state) : job.reason) << "\n";
    text << "Submitted:  " << local_time(job.submitted) << "\n";
    text << "\nAttempts (" << attempts.size() << "):\n";
    if (attempts.empty()) text << "  none: no call was made\n";
    for (const Attempt& a : attempts) text << attempt_line(a) << "\n";

    BitImage page;
    double lines_per_inch = 0;
    std::string error;
    std::string png;
    if (read_page_file_bits(first_page, page, lines_per_inch, error)) {
        // The job knows its resolution better than the page file's length.
        png = page_png(page, job.fine ? 196.0 : 98.0, report_picture_width);
    }
    if (!png.empty()) {
        text << "\nThe first page is attached as a picture.\n";
        mail.attachments.push_back({"fax-" + std::to_string(job.id) + "-page-1.png", "image/png", std::move(png)});
    } else {
        text << "\nNo picture of the first page: " << mail_printable(error.empty() ? "it is empty" : error) << "\n";
    }
    mail.text = text.str();
    return mail;
}

}  // namespace kivo

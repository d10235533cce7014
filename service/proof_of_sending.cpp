/*
 * Builds the proof of sending as a PDF. transmission_report_lines turns the job and its call
 * attempts into the lines of a first text page, and write_proof follows that page with
 * proof_pages(job) page files, each one read back and coded again with mh_code_scan_line.
 * ProofMaker runs write_proof in a child process and keeps each child's pid together with its
 * callback until child_ended is given that pid, so the callback runs in the parent once the child
 * is gone. attach_proof reads the finished file into a job's report mail.
 */
#include "service/proof_of_sending.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "coding/page_geometry.h"
#include "document/page_png.h"
#include "platform/child_process.h"
#include "platform/wall_clock.h"
#include "receive/pdf_output.h"
#include "service/log_line.h"
#include "service/send_child.h"
#include "service/state_layout.h"

namespace kivo {

namespace {

// A time of zero or less is taken as never set and shown as "-".
std::string time_text(std::int64_t seconds) {
    return seconds <= 0 ? "-" : local_time_text(seconds, "%Y-%m-%d %H:%M:%S");
}

// Negative spans count as 0, and minutes appear only from 60 s on: 125 gives "2 min 5 s", 59 gives
// "59 s".
std::string duration_text(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    std::ostringstream out;
    if (seconds >= 60) out << seconds / 60 << " min ";
    out << seconds % 60 << " s";
    return out.str();
}

// Any state other than the three ending ones, such as a job still waiting, reads "not ended".
const char* outcome_text(JobState state) {
    switch (state) {
    case JobState::done: return "delivered";
    case JobState::cancelled: return "cancelled";
    case JobState::failed: return "failed";
    default: return "not ended";
    }
}

// The call the report's facts come from: the last one that trained with
// the far end, else the last one made.
const Attempt* reporting_call(const std::vector<Attempt>& attempts) {
    // Walks from the newest attempt back, so a later trained call wins over an earlier one: with
    // [rate 9600, rate 0] the first is chosen. The result is null only when there are no attempts.
    for (auto it = attempts.rbegin(); it != attempts.rend(); ++it)
        if (it->rate > 0) return &*it;
    return attempts.empty() ? nullptr : &attempts.back();
}

// Number, start, duration and outcome come first ("-" and "under way" while the call has not
// ended); each later part appears only when the call has it.
std::string call_line(const Attempt& a) {
    std::ostringstream line;
    line << "  " << a.number << "  " << time_text(a.start) << "  "
         << (a.ended ? duration_text(a.end - a.start) : std::string("-")) << "  "
         << (a.ended ? call_outcome_name(a.outcome) : "under way");
    if (a.pages == 1) line << ", page " << a.first_page;
    // The page count becomes a closed range: first_page 3 with 4 pages gives "pages 3-6".
    if (a.pages > 1) line << ", pages " << a.first_page << "-" << a.first_page + a.pages - 1;
    if (a.rate > 0) line << ", " << a.rate << " bit/s" << (a.ecm ? " ECM" : "");
    // Far-end text passes through printable, so its control characters cannot break the line.
    if (!a.remote.empty()) line << ", \"" << printable(a.remote) << "\"";
    if (!a.reason.empty()) line << " (" << printable(a.reason) << ")";
    return line.str();
}

// The job's page n, decoded and coded again as the PDF's fax image.
bool add_fax_page(PdfDocument& pdf, const std::string& path, bool fine, std::string& error) {
    BitImage image;
    double lines_per_inch = 0;
    // On a read failure the reader leaves its reason in error and no PDF page has been begun, so
    // the document gets no empty page.
    if (!read_page_file_bits(path, image, lines_per_inch, error)) return false;
    pdf_begin_page(pdf, fine);
    PdfPage& page = pdf.pages.back();
    // Each row is coded as its own scan line, and page.lines counts the rows that were added.
    for (int y = 0; y < image.height; ++y) {
        mh_code_scan_line(page.bits, image.row(y));
        ++page.lines;
    }
    return true;
}

std::string page_range(int first, int last) {
    // page_range(2, 2) gives "page 2"; page_range(3, 5) gives "pages 3-5".
    if (first == last) return "page " + std::to_string(first);
    return "pages " + std::to_string(first) + "-" + std::to_string(last);
}

// The report's last line: which pages follow it, and which were never
// confirmed by the far end (so that the proof never shows a page as sent
// that the far end did not take).
std::string pages_line(const Job& job) {
    // With 5 pages of which 2 were confirmed, shown is 2 and the line names pages 3-5 of 5 as not
    // sent; with none confirmed the missing range starts at page 1.
    const int shown = proof_pages(job);
    if (shown >= job.pages) return "The pages as sent follow this page.";
    const std::string missing = page_range(shown + 1, job.pages) + " of " + std::to_string(job.pages);
    if (shown == 0) return "No page was confirmed by the far end: " + missing + " not sent.";
    return "The confirmed " + page_range(1, shown) + " follow this page; " + missing +
           " not sent (not confirmed by the far end).";
}

}  // namespace

int proof_pages(const Job& job) {
    // A delivered job shows every page, whatever pages_confirmed holds; otherwise the count is
    // kept within 0..pages, so no page file beyond the job's own is asked for.
    if (job.state == JobState::done) return job.pages;
    return std::clamp(job.pages_confirmed, 0, job.pages);
}

std::string proof_path(const std::string& job_folder) { return job_folder + "/proof.pdf"; }

bool proof_wanted(const Job& job) {
    // A failed or cancelled job with no confirmed page gets no proof, since it would show no page.
    if (job.state == JobState::done) return true;
    return (job.state == JobState::failed || job.state == JobState::cancelled) && job.pages_confirmed > 0;
}

std::vector<std::string> transmission_report_lines(const Job& job, const std::vector<Attempt>& attempts,
                                                   const std::string& name) {
    // Most facts come from this one chosen call; with no call each of them reads "-".
    const Attempt* call = reporting_call(attempts);
    std::vector<std::string> lines;
    lines.push_back("TRANSMISSION REPORT");
    lines.push_back("");
    lines.push_back("Job:          " + std::to_string(job.id));
    lines.push_back("Number:       " + printable(job.number));
    lines.push_back("Name:         " + (name.empty() ? std::string("-") : printable(name)));
    lines.push_back("Remote ID:    " + (call && !call->remote.empty() ? printable(call->remote) : std::string("-")));
    lines.push_back("Start:        " + (call ? time_text(call->start) : std::string("-")));
    lines.push_back("Duration:     " +
                    (call && call->ended ? duration_text(call->end - call->start) : std::string("-")));
    // The confirmed count is the job's own total, not the chosen call's pages.
    lines.push_back("Pages:        " + std::to_string(job.pages_confirmed) + " of " + std::to_string(job.pages) +
                    " confirmed");
    lines.push_back("Rate:         " +
                    (call && call->rate > 0 ? std::to_string(call->rate) + " bit/s" : std::string("-")));
    // A call with rate 0 never trained, so its ECM field shows "-" rather than "no".
    lines.push_back("ECM:          " + std::string(call && call->rate > 0 ? (call->ecm ? "yes" : "no") : "-"));
    lines.push_back("Resolution:   " +
                    std::string(job.fine ? "fine (196 lines per inch)" : "standard (98 lines per inch)"));
    lines.push_back("Outcome:      " + std::string(outcome_text(job.state)) +
                    (job.reason.empty() ? "" : " (" + printable(job.reason) + ")"));
    lines.push_back("Submitted:    " + time_text(job.submitted));
    lines.push_back("");
    lines.push_back("Calls (" + std::to_string(attempts.size()) + "):");
    for (const Attempt& a : attempts) lines.push_back(call_line(a));
    lines.push_back("");
    lines.push_back(pages_line(job));
    return lines;
}

bool write_proof(const Job& job, const std::vector<Attempt>& attempts, const std::string& job_folder,
                 std::string& error) {
    PdfDocument pdf;
    // The report page is added first, so the fax pages follow it in order 1..n.
    pdf_add_text_page(pdf, transmission_report_lines(job, attempts, job.recipient));
    // The first page file that cannot be read ends the proof with its page number in error, and
    // pdf_write is never reached.
    for (int n = 1; n <= proof_pages(job); ++n) {
        std::string why;
        if (!add_fax_page(pdf, job_folder + "/" + job_page_name(n), job.fine, why)) {
            error = "page " + std::to_string(n) + ": " + why;
            return false;
        }
    }
    return pdf_write(pdf, proof_path(job_folder), error);
}

void attach_proof(OutgoingMail& mail, const Job& job, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The whole file is read at once; a file that could not be opened leaves bytes empty.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A missing or empty file becomes a sentence in the mail text instead of an attachment.
    if (!in.is_open() || bytes.empty()) {
        mail.text += "\nNo proof of sending: it could not be made.\n";
        return;
    }
    mail.text += "\nThe proof of sending (a transmission report and the pages as sent) is attached.\n";
    mail.attachments.push_back({"fax-" + std::to_string(job.id) + "-proof.pdf", "application/pdf", std::move(bytes)});
}

void ProofMaker::make(const Job& job, const std::vector<Attempt>& attempts, std::function<void()> then) {
    const std::string folder = job_folder(state_, job.id);
    // The lambda holds the child's work and its log lines; it returns 1 when the proof failed and
    // 0 when it was written.
    const pid_t pid = start_child_process(ChildSetup{}, [&] {
        std::string error;
        if (!write_proof(job, attempts, folder, error)) {
            say_event("", job.id, "no proof of sending: %s", printable(error).c_str());
            return 1;
        }
        say_event("", job.id, "proof of sending in %s", proof_path(folder).c_str());
        return 0;
    });
    // With no child started, then runs at once, so the caller's next step does not wait for an end
    // that will never be reported.
    if (pid < 0) {
        say_event("", job.id, "no proof of sending: no process for it");
        if (then) then();
        return;
    }
    // then is kept with the pid until child_ended is given that pid.
    children_.push_back(Running{pid, std::move(then)});
}

bool ProofMaker::child_ended(pid_t pid) {
    // A pid not started here gives false, so the caller can offer it to other owners.
    const auto it = std::find_if(children_.begin(), children_.end(), [pid](const Running& r) { return r.pid == pid; });
    if (it == children_.end()) return false;
    // then is moved out and its entry erased before it is called, so a then that starts another
    // proof through make never meets the entry being removed.
    std::function<void()> then = std::move(it->then);
    children_.erase(it);
    if (then) then();
    return true;
}

}  // namespace kivo

// The proof of sending: for a job that ended with pages delivered, a PDF
// in its folder (proof.pdf) with a transmission report page first (the
// number, the far end's identifier, when and how long, pages confirmed,
// rate, ECM, resolution, the outcome and a line per call), then the job's
// pages as they were sent: for a job not delivered in full only the pages
// the far end confirmed, the report naming those that were not sent. kivod makes it in a child of its own when the
// job ends, from what the store holds then, so that the loop never waits
// for the pages to be coded; the child says in kivod's log whether it was
// made, and a proof that could not be made changes nothing of the job.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "mail/mail_message.h"
#include "queue/job.h"

namespace kivo {

// The file in a job's folder.
std::string proof_path(const std::string& job_folder);

// A proof is made for a job that was delivered, and for one that failed or
// was cancelled once the far end had confirmed a page: then it proves what
// was sent before the end.
bool proof_wanted(const Job& job);

// How many of the job's pages the proof shows (1..n): all of a delivered
// job, the confirmed ones of a job that ended without delivering all.
int proof_pages(const Job& job);

// The report page's lines. `name` is the recipient's name where the job
// has one (empty: none, shown as "-"). Text from the far end is shown with
// its control characters as '?'.
std::vector<std::string> transmission_report_lines(const Job& job, const std::vector<Attempt>& attempts,
                                                   const std::string& name);

// Writes proof.pdf into `job_folder` from its page files (p001.fax ...),
// as many as proof_pages() says.
// False with a one-line reason in `error` when a page cannot be read or the
// file cannot be written; no partial file is left.
bool write_proof(const Job& job, const std::vector<Attempt>& attempts, const std::string& job_folder,
                 std::string& error);

// Attaches the proof at `path` to a job's report mail as
// fax-N-proof.pdf, or says in its text that there is none.
void attach_proof(OutgoingMail& mail, const Job& job, const std::string& path);

// kivod's children making proofs.
class ProofMaker {
public:
    explicit ProofMaker(std::string state) : state_(std::move(state)) {}

    // Starts the child for `job`; `then` runs in kivod when it ended
    // (made or not), or at once when no child could start.
    void make(const Job& job, const std::vector<Attempt>& attempts, std::function<void()> then);
    // A child ended: true when it was a proof's.
    bool child_ended(pid_t pid);
    bool busy() const { return !children_.empty(); }

private:
    struct Running {
        pid_t pid;
        std::function<void()> then;
    };
    std::string state_;
    std::vector<Running> children_;
};

}  // namespace kivo

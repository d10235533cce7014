// The records of the job store: a fax job, each call made for it, and what
// became of a call. Plain data, the same whatever store holds them.
#pragma once

#include <cstdint>
#include <string>

namespace kivo {

// A job's life: preparing (its pages are being made; not yet a job anyone
// was told of), queued (due at next_try), sending (a call is under way),
// waiting (a retry is due at next_try), then one of the three ends.
enum class JobState { preparing, queued, sending, waiting, done, failed, cancelled };

// What became of one call, as the retry policy tells them apart.
enum class CallOutcome {
    delivered,     // every page confirmed
    busy,          // the number was busy
    no_answer,     // nobody answered
    no_dial_tone,  // the line gave no dial tone
    no_fax,        // answered, but no fax machine identified itself
    refused,       // the number was refused for good (none such, calls declined): not tried again
    failed,        // the fax call broke off (a protocol failure, a cut line)
    port_trouble,  // the port or the modem failed before dialling: not the job's fault
    interrupted,   // kivod stopped or was killed during the call
    cancelled,     // the owner cancelled the job during the call
};

const char* job_state_name(JobState state);
bool job_state_from_name(const std::string& name, JobState& state);
const char* call_outcome_name(CallOutcome outcome);
bool call_outcome_from_name(const std::string& name, CallOutcome& outcome);
// done, failed, cancelled: nothing more happens to the job.
bool job_state_final(JobState state);

// A job's urgency: 1 to 9, 9 the most urgent.
inline constexpr int default_priority = 5;
inline constexpr int min_priority = 1;
inline constexpr int max_priority = 9;

struct Job {
    std::int64_t id = 0;
    std::string number;       // the number to dial (dial characters only)
    std::uint32_t owner = 0;  // the submitting user's uid
    JobState state = JobState::queued;
    int pages = 0;                      // pages prepared
    int pages_confirmed = 0;            // pages 1..pages_confirmed are the far end's
    int tries = 0;                      // calls that reached a fax machine
    int dials = 0;                      // calls placed
    std::int64_t submitted = 0;         // seconds since the epoch
    std::int64_t next_try = 0;          // when the job is due
    std::int64_t kill_time = 0;         // after this it is given up
    std::string reason;                 // why it ended or waits, for people
    std::string notify;                 // the owner's command run when it ends (empty: none)
    std::string report_to;              // where its report is mailed (empty: the owner's account)
    bool fine = false;                  // its pages are fine resolution
    bool one_dimensional_only = false;  // MH on the line only
    bool cancel_requested = false;      // cancelled while a call was under way
    int attempt = 0;                    // the number of its latest attempt (0: none)
    int priority = default_priority;    // 1..9, 9 the most urgent: among due jobs the first taken
    int max_tries = 0;                  // its own bound on tries (0: the retry policy's)
    std::string recipient;              // the address book's name the number was chosen by (empty: none)
    bool mail_proof = false;            // its report mail carries the proof of sending
};

struct Attempt {
    std::int64_t job = 0;
    int number = 0;  // 1, 2, ... within the job
    std::int64_t start = 0;
    std::int64_t end = 0;    // 0 while the call is under way
    std::string port;        // the device of the call
    int first_page = 1;      // the page the call started from
    int pages = 0;           // pages the far end confirmed in this call
    bool connected = false;  // the call reached a fax machine
    bool ended = false;
    CallOutcome outcome = CallOutcome::failed;
    std::string reason;
    std::string remote{};  // the far end's identifier as it gave it (empty: none)
    int rate = 0;          // bit/s of its last training (0: it never trained)
    bool ecm = false;      // error correction agreed in its last training
};

// What a submission brings to the store.
struct NewJob {
    std::string number;
    std::uint32_t owner = 0;
    int pages = 0;
    std::string notify;
    std::string report_to;  // one mail address, checked (empty: the owner's account)
    std::int64_t kill_time = 0;  // 0: a day after it falls due
    std::int64_t send_at = 0;    // not due before this (0 or past: at once)
    int priority = default_priority;
    int max_tries = 0;  // 0: the retry policy's
    bool fine = false;
    bool one_dimensional_only = false;
    bool mail_proof = false;
    // The client's own id of the submission (empty: none): a job is made
    // once per id and owner, whatever is sent again.
    std::string submission;
    std::string recipient;  // the address book's name the number was chosen by (empty: none)
};

}  // namespace kivo

// Which submissions may have their pages prepared now. Pure bookkeeping,
// no clock and no process: kivod asks before it starts a preparation
// child and tells it when one has ended.
//
// - At most `at_once` preparations run together (one a core, and never
//   fewer than two), and at most `user_at_once` of one user's (one fewer
//   than `at_once`), so one user's documents never hold every slot. The
//   others wait; a slot that frees goes to the users in turn (round-robin
//   between the users with preparations waiting), each user's own in the
//   order they asked.
// - A user has at most `user_waiting` preparations waiting and all users
//   `waiting`: one more is refused for now, as over the budget is.
// - Each user has a byte budget for what kivod holds for them: the
//   documents of their submissions in flight (waiting or being prepared)
//   and of their submissions kept in the spool. A submission that would
//   pass it is refused for now ("over your budget of N MB"); it may be
//   sent again once earlier ones are done. A single submission larger than
//   the whole budget is refused the same way.
// - Bytes are what the documents hold: a kept submission is judged by its
//   frames' lengths (kept_submission_bytes), never by its size on disk, so
//   a sparse file costs its content.
//
// Use, on kivod's loop:
//   Admission admission({.at_once = cores, .user_bytes = budget});
//   switch (admission.ask(ticket, uid, bytes).verdict) {
//   case Admit::start: start the child; break;
//   case Admit::wait: keep the submission until finished() names it; break;
//   case Admit::refused: answer with .refusal (temporary); break;
//   }
//   ... when the child ends, or a waiting client goes away:
//   for (auto t : admission.finished(ticket)) start the child of t;
//   A submission kept in the spool: keep(uid, bytes) when it is found,
//   release(uid, bytes) when it is taken in or dropped.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

struct AdmissionLimits {
    int at_once = 2;                        // preparations running together (the cores, at least 2)
    int user_at_once = 0;                   // of one user's (0: one fewer than at_once, at least 1)
    std::size_t user_waiting = 8;           // one user's preparations waiting for a slot
    std::size_t waiting = 64;               // all users' waiting
    std::uint64_t user_bytes = 256u << 20;  // a user's documents in flight and kept
};

enum class Admit { start, wait, refused };

struct AdmitAnswer {
    Admit verdict = Admit::refused;
    std::string refusal;  // with `refused`: "over your budget of N MB"
};

class Admission {
public:
    explicit Admission(AdmissionLimits limits);

    // Submission `ticket` (unique while it is in flight) of `user`, whose
    // documents hold `bytes`, asks to be prepared. `start` and `wait`
    // charge the bytes to the user until finished(ticket).
    AdmitAnswer ask(std::uint64_t ticket, std::uint32_t user, std::uint64_t bytes);

    // Submission `ticket` is done with: its preparation ended, or it was
    // withdrawn while it waited. Its bytes leave the user's account. The
    // tickets that start now, oldest first. An unknown ticket changes
    // nothing.
    std::vector<std::uint64_t> finished(std::uint64_t ticket);

    // Bytes a user keeps in the spool, counted against the same budget.
    void keep(std::uint32_t user, std::uint64_t bytes);
    void release(std::uint32_t user, std::uint64_t bytes);
    // Bytes a user's documents hold on their way in (arriving on the
    // socket, copied from the spool): held like kept ones, but only within
    // the budget; false with the refusal when they would pass it.
    bool try_keep(std::uint32_t user, std::uint64_t bytes, std::string& refusal);
    std::uint64_t user_budget() const { return limits_.user_bytes; }

    std::uint64_t held(std::uint32_t user) const;  // in flight and kept
    int running() const { return running_; }
    int running(std::uint32_t user) const;
    std::size_t waiting() const { return waiting_; }
    std::size_t waiting(std::uint32_t user) const;
    const AdmissionLimits& limits() const { return limits_; }

private:
    struct Entry {
        std::uint32_t user = 0;
        std::uint64_t bytes = 0;
        bool running = false;
    };
    struct UserQueue {
        int running = 0;
        std::deque<std::uint64_t> waiting;  // oldest first
    };
    std::vector<std::uint64_t> start_waiting();
    void drop_user_if_idle(std::uint32_t user);

    AdmissionLimits limits_;
    int running_ = 0;
    std::size_t waiting_ = 0;
    std::map<std::uint64_t, Entry> tickets_;
    std::map<std::uint32_t, UserQueue> users_;
    // The users with preparations waiting, whose turn is next first.
    std::deque<std::uint32_t> turns_;
    std::map<std::uint32_t, std::uint64_t> held_;
};

// The documents' bytes of a kept submission, from its frames: a request
// frame, then one frame per document. `read_length(offset, length)` reads
// the four-octet length at `offset` of a file of `file_size` bytes (false
// when it cannot), so only the frames' heads are read, never their
// content. Empty when the frames do not fill the file exactly, when one is
// longer than max_frame_bytes, or when there are more than max_job_files
// documents.
std::optional<std::uint64_t> kept_submission_bytes(
    std::uint64_t file_size, const std::function<bool(std::uint64_t offset, std::uint32_t& length)>& read_length);
// The same for a submission's frames held in memory.
std::optional<std::uint64_t> kept_submission_bytes(std::string_view frames);

}  // namespace kivo

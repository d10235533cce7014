/*
 * Counts the running and waiting preparations, overall and per user, and each user's bytes held
 * against one budget. ask() charges a ticket's bytes and either starts it or queues it behind the
 * user's turn. finished() uncharges the ticket, takes it off the queue it sat on and gives freed
 * slots to waiting users through start_waiting(). keep(), try_keep() and release() move spool
 * bytes in and out of the same held_ account without touching the queues. kept_submission_bytes
 * sizes a stored submission from its frame lengths alone.
 */
#include "service/admission.h"

#include <algorithm>

#include "service/protocol.h"

namespace kivo {

namespace {

std::string over_budget(std::uint64_t budget) {
    const std::uint64_t mb = 1024 * 1024;
    // Rounds up to whole MB, so a 256 MiB budget reads "256 MB" and a budget of one byte reads "1
    // MB".
    return "over your budget of " + std::to_string((budget + mb - 1) / mb) + " MB";
}


std::string too_many_waiting(std::size_t n) {
    return "you have " + std::to_string(n) + " preparations waiting already; try again when one is done";
}

}  // namespace

Admission::Admission(AdmissionLimits limits) : limits_(limits) {
    // For example at_once 1 becomes 2 with user_at_once 1; at_once 4 with user_at_once 0 or 4
    // gives user_at_once 3, leaving one slot another user can always take.
    limits_.at_once = std::max(2, limits_.at_once);
    if (limits_.user_at_once <= 0 || limits_.user_at_once >= limits_.at_once)
        limits_.user_at_once = limits_.at_once - 1;
}

AdmitAnswer Admission::ask(std::uint64_t ticket, std::uint32_t user, std::uint64_t bytes) {
    AdmitAnswer answer;
    const std::uint64_t now_held = held(user);
    // Written so that no sum can wrap: the budget less what is held.
    if (tickets_.count(ticket) != 0 || now_held > limits_.user_bytes || bytes > limits_.user_bytes - now_held) {
        answer.refusal = over_budget(limits_.user_bytes);
        return answer;
    }
    UserQueue& q = users_[user];
    // Only one that would wait is judged by the waiting caps.
    const bool would_wait = running_ >= limits_.at_once || q.running >= limits_.user_at_once;
    if (would_wait && q.waiting.size() >= limits_.user_waiting) {
        answer.refusal = too_many_waiting(q.waiting.size());
        drop_user_if_idle(user);
        return answer;
    }
    if (would_wait && waiting_ >= limits_.waiting) {
        answer.refusal = "kivod has too many preparations waiting; try again later";
        drop_user_if_idle(user);
        return answer;
    }
    // Bytes are charged for both start and wait, before the verdict, so queued tickets count
    // against the budget.
    held_[user] = now_held + bytes;
    Entry& e = tickets_[ticket];
    e.user = user;
    e.bytes = bytes;
    if (!would_wait) {
        // Every user still waiting is at their own cap, or no slot would
        // be free: this one takes nobody's turn.
        e.running = true;
        ++running_;
        ++q.running;
        answer.verdict = Admit::start;
        return answer;
    }
    // A user joins the rotation only when their queue goes from empty to one, so each user appears
    // in turns_ at most once.
    if (q.waiting.empty()) turns_.push_back(user);
    q.waiting.push_back(ticket);
    ++waiting_;
    answer.verdict = Admit::wait;
    return answer;
}

std::vector<std::uint64_t> Admission::finished(std::uint64_t ticket) {
    const auto it = tickets_.find(ticket);
    if (it == tickets_.end()) return {};
    // Copied because erasing the map entry would leave a reference dangling.
    const Entry e = it->second;
    tickets_.erase(it);
    release(e.user, e.bytes);
    UserQueue& q = users_[e.user];
    if (e.running) {
        --running_;
        --q.running;
    } else {
        q.waiting.erase(std::remove(q.waiting.begin(), q.waiting.end(), ticket), q.waiting.end());
        --waiting_;
        // A user with nothing left waiting leaves the rotation, so start_waiting never pops from
        // an empty queue.
        if (q.waiting.empty()) turns_.erase(std::remove(turns_.begin(), turns_.end(), e.user), turns_.end());
    }
    drop_user_if_idle(e.user);
    return start_waiting();
}

// Free slots go round the users with preparations waiting: each in turn
// starts their oldest, if under their own cap, and goes to the back.
std::vector<std::uint64_t> Admission::start_waiting() {
    std::vector<std::uint64_t> started;
    // When `passed` reaches the rotation's length, every user in it is at their own cap and the
    // loop stops even though slots are free.
    std::size_t passed = 0;  // users in a row that could start none
    while (running_ < limits_.at_once && !turns_.empty() && passed < turns_.size()) {
        const std::uint32_t user = turns_.front();
        turns_.pop_front();
        UserQueue& q = users_[user];
        if (q.running >= limits_.user_at_once) {
            turns_.push_back(user);
            ++passed;
            continue;
        }
        passed = 0;
        const std::uint64_t next = q.waiting.front();
        q.waiting.pop_front();
        --waiting_;
        tickets_[next].running = true;
        ++running_;
        ++q.running;
        started.push_back(next);
        // A user with more waiting goes to the back, so with users A and B each waiting two and
        // two free slots, A and B start one each.
        if (!q.waiting.empty()) turns_.push_back(user);
    }
    return started;
}

void Admission::drop_user_if_idle(std::uint32_t user) {
    const auto it = users_.find(user);
    if (it != users_.end() && it->second.running == 0 && it->second.waiting.empty()) users_.erase(it);
}

int Admission::running(std::uint32_t user) const {
    const auto it = users_.find(user);
    return it == users_.end() ? 0 : it->second.running;
}

std::size_t Admission::waiting(std::uint32_t user) const {
    const auto it = users_.find(user);
    return it == users_.end() ? 0 : it->second.waiting.size();
}

void Admission::keep(std::uint32_t user, std::uint64_t bytes) {
    std::uint64_t& h = held_[user];
    // Saturates at UINT64_MAX instead of wrapping; unlike try_keep it charges even past the
    // budget.
    h = bytes > UINT64_MAX - h ? UINT64_MAX : h + bytes;
}

bool Admission::try_keep(std::uint32_t user, std::uint64_t bytes, std::string& refusal) {
    const std::uint64_t now_held = held(user);
    if (now_held > limits_.user_bytes || bytes > limits_.user_bytes - now_held) {
        refusal = over_budget(limits_.user_bytes);
        return false;
    }
    held_[user] = now_held + bytes;
    return true;
}

void Admission::release(std::uint32_t user, std::uint64_t bytes) {
    const auto it = held_.find(user);
    if (it == held_.end()) return;
    // Never goes below zero; a user at zero is dropped, and held() then reports 0 for them.
    it->second -= std::min(it->second, bytes);
    if (it->second == 0) held_.erase(it);
}

std::uint64_t Admission::held(std::uint32_t user) const {
    const auto it = held_.find(user);
    return it == held_.end() ? 0 : it->second;
}

std::optional<std::uint64_t> kept_submission_bytes(
    std::uint64_t file_size, const std::function<bool(std::uint64_t offset, std::uint32_t& length)>& read_length) {
    std::uint64_t offset = 0;
    std::uint64_t documents = 0;
    int frames = 0;
    // For example a 118-byte file of a 10-byte request frame and a 100-byte document frame, each
    // with its 4-octet length, gives 100.
    while (offset < file_size) {
        std::uint32_t length = 0;
        // Fewer than 4 bytes left means no room for a length, so the frames do not fill the file
        // exactly.
        if (file_size - offset < 4 || !read_length(offset, length) || length > max_frame_bytes) return std::nullopt;
        if (length > file_size - offset - 4) return std::nullopt;
        // The first frame is the request; the rest are the documents.
        if (frames > 0) documents += length;
        if (++frames > 1 + max_job_files) return std::nullopt;
        offset += 4 + std::uint64_t{length};
    }
    if (frames < 1) return std::nullopt;
    return documents;
}

std::optional<std::uint64_t> kept_submission_bytes(std::string_view frames) {
    return kept_submission_bytes(frames.size(), [&](std::uint64_t offset, std::uint32_t& length) {
        length = 0;
        for (std::size_t i = 0; i < 4; ++i)
            length = (length << 8) | static_cast<unsigned char>(frames[static_cast<std::size_t>(offset) + i]);
        return true;
    });
}

}  // namespace kivo

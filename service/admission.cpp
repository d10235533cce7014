#include "service/admission.h"

#include <algorithm>

#include "service/protocol.h"

namespace kivo {

namespace {

std::string over_budget(std::uint64_t budget) {
    const std::uint64_t mb = 1024 * 1024;
    return "over your budget of " + std::to_string((budget + mb - 1) / mb) + " MB";
}

}  // namespace

Admission::Admission(AdmissionLimits limits) : limits_(limits) { limits_.at_once = std::max(1, limits_.at_once); }

AdmitAnswer Admission::ask(std::uint64_t ticket, std::uint32_t user, std::uint64_t bytes) {
    AdmitAnswer answer;
    const std::uint64_t now_held = held(user);
    // Written so that no sum can wrap: the budget less what is held.
    if (tickets_.count(ticket) != 0 || now_held > limits_.user_bytes || bytes > limits_.user_bytes - now_held) {
        answer.refusal = over_budget(limits_.user_bytes);
        return answer;
    }
    held_[user] = now_held + bytes;
    Entry& e = tickets_[ticket];
    e.user = user;
    e.bytes = bytes;
    if (running_ < limits_.at_once && queue_.empty()) {
        e.running = true;
        ++running_;
        answer.verdict = Admit::start;
        return answer;
    }
    queue_.push_back(ticket);
    answer.verdict = Admit::wait;
    return answer;
}

std::vector<std::uint64_t> Admission::finished(std::uint64_t ticket) {
    const auto it = tickets_.find(ticket);
    if (it == tickets_.end()) return {};
    const Entry e = it->second;
    tickets_.erase(it);
    release(e.user, e.bytes);
    if (e.running)
        --running_;
    else
        queue_.erase(std::remove(queue_.begin(), queue_.end(), ticket), queue_.end());
    return start_waiting();
}

std::vector<std::uint64_t> Admission::start_waiting() {
    std::vector<std::uint64_t> started;
    while (running_ < limits_.at_once && !queue_.empty()) {
        const std::uint64_t next = queue_.front();
        queue_.pop_front();
        tickets_[next].running = true;
        ++running_;
        started.push_back(next);
    }
    return started;
}

void Admission::keep(std::uint32_t user, std::uint64_t bytes) {
    std::uint64_t& h = held_[user];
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
    while (offset < file_size) {
        std::uint32_t length = 0;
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

#include "service/spool_intake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "service/log_line.h"
#include "service/messages.h"
#include "service/protocol.h"
#include "service/state_layout.h"

namespace kivo {

namespace {

// Kept submissions taken in (read and prepared) at a time.
constexpr long spool_at_once = 2;

}  // namespace

SpoolIntake::SpoolIntake(const std::string& state, Queue& queue, StoreAlarm& store_alarm, Requests& requests)
    : state_(state), queue_(queue), store_alarm_(store_alarm), requests_(requests) {}

void SpoolIntake::scan() {
    const std::string spool = spool_path(state_);
    std::error_code ec;
    // Taken in the order they were kept (their names are random).
    std::vector<std::pair<std::filesystem::file_time_type, std::string>> entries;
    for (const auto& e : std::filesystem::directory_iterator(spool, ec)) {
        if (e.path().extension() != ".job") continue;
        std::error_code time_error;
        entries.emplace_back(e.symlink_status(time_error).type() == std::filesystem::file_type::symlink
                                 ? std::filesystem::file_time_type{}
                                 : std::filesystem::last_write_time(e.path(), time_error),
                             e.path().string());
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& [kept_at, path] : entries) waiting_.push_back(path);
    take_more();
}

// A few kept submissions at a time, the next when one is done with: a
// spool of hundreds is neither forked nor read into memory all at once.
void SpoolIntake::take_more() {
    while (!stopping_ && !waiting_.empty() && in_hand_ < spool_at_once) {
        const std::string path = waiting_.front();
        waiting_.pop_front();
        take(path);
    }
}

namespace {

// The content of kept submission `path` and its owner. The entry is
// kivod's to open, in its own folder: never followed through a link, and
// only a file with one name (not a second name of someone else's file),
// whose owner is the submitting user.
bool read_kept(const std::string& path, std::string& content, std::uint32_t& owner) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
              static_cast<std::uint64_t>(st.st_size) <= max_job_files * (max_frame_bytes + 4u);
    char chunk[65536];
    ssize_t n = 0;
    while (ok && (n = read(fd, chunk, sizeof chunk)) > 0) content.append(chunk, static_cast<std::size_t>(n));
    if (fd >= 0) close(fd);
    owner = static_cast<std::uint32_t>(st.st_uid);
    return ok;
}

}  // namespace

void SpoolIntake::take(const std::string& path) {
    std::string content;
    std::uint32_t uid = 0;
    if (!read_kept(path, content, uid)) {
        say("kivod: %s passed over: not a kept submission", path.c_str());
        unlink(path.c_str());
        return;
    }
    Submission submission;
    std::string error;
    if (!read_submission(content, submission, error)) return reject(path, error);
    content.clear();
    const Peer owner{uid, false};
    const Request& r = submission.request;
    Asking a;
    a.what = Ask::send;
    a.asker = owner;
    a.submit = submitting_from(r, std::move(submission.documents));
    // The answer comes at once (refused, or made before) or when its pages
    // are made: `at_once` tells which while the dispatch runs.
    const auto at_once = std::make_shared<bool>(true);
    bool answered = false;
    try {
        // Already a job (kivod ended after queueing it, before removing
        // the file): removed, never queued twice.
        if (const std::optional<Job> earlier = queue_.submitted_job(owner.uid, r.submission)) {
            say("kivod: kept submission %s removed: already job %lld", path.c_str(),
                static_cast<long long>(earlier->id));
            unlink(path.c_str());
            return;
        }
        requests_.dispatch(std::move(a), [this, path, at_once, &answered](const Answered& answer) {
            if (*at_once) {
                answered = true;
                done_at_once(path, answer);
            } else {
                done_later(path, answer);
            }
        });
    } catch (const StoreError& e) {
        // Kept for the next start: whether it is a job is not known now.
        store_alarm_.refused(e.what());
        say("kivod: kept submission %s left for later: kivod can not store it now", path.c_str());
        return;
    } catch (const nlohmann::json::exception&) {
        return reject(path, "a request kivod can not read");
    }
    *at_once = false;
    if (!answered) ++in_hand_;
}

// Read whole, but refused (a bad number, say): its answer says why.
void SpoolIntake::done_at_once(const std::string& path, const Answered& answer) {
    if (answer.error.empty()) {
        say("kivod: kept submission %s removed: already a job", path.c_str());
        unlink(path.c_str());
    } else if (answer.again) {
        // kivod's own trouble (the store refused): kept for the next start.
        say("kivod: kept submission %s left for later: %s", path.c_str(), printable(answer.error).c_str());
    } else {
        reject(path, answer.error);
    }
}

// Prepared: done with, one way or the other, only now. Cut by kivod
// stopping, or refused by the store, it stays for the next start.
void SpoolIntake::done_later(const std::string& path, const Answered& answer) {
    --in_hand_;
    if (answer.error.empty())
        say("kivod: kept submission %s: job %lld", path.c_str(), static_cast<long long>(answer.prepared.job));
    else
        say("kivod: kept submission %s: %s", path.c_str(), printable(answer.error).c_str());
    if (answer.error.empty() || !answer.again) unlink(path.c_str());
}

// A kept submission that is not whole and valid is moved aside to
// spool/rejected/ for the admin, with one line in the log: it never stops a
// start, and is never taken again.
void SpoolIntake::reject(const std::string& path, const std::string& why) {
    // Everyone may write into spool/: rejected/ is taken only as kivod's
    // own folder, never a link or a folder someone else made there.
    const std::string rejected = rejected_spool_path(state_);
    mkdir(rejected.c_str(), 0750);
    struct stat st {};
    const bool own = lstat(rejected.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
    const std::string name = path.substr(path.rfind('/') + 1);
    if (own && std::rename(path.c_str(), (rejected + "/" + name).c_str()) == 0) {
        say("kivod: %s moved to %s/: %s", path.c_str(), rejected.c_str(), printable(why).c_str());
        return;
    }
    say("kivod: %s removed (not a submission, and %s/ takes it not): %s", path.c_str(), rejected.c_str(),
        printable(why).c_str());
    unlink(path.c_str());
}

}  // namespace kivo

#include "service/spool_intake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "service/log_line.h"
#include "service/messages.h"
#include "service/prepare_child.h"
#include "service/protocol.h"
#include "service/state_layout.h"

namespace kivo {

namespace {

// Kept submissions taken in (read and prepared) at a time.
constexpr long spool_at_once = 2;

}  // namespace

SpoolIntake::SpoolIntake(const std::string& state, Queue& queue, StoreAlarm& store_alarm, Requests& requests,
                         Preparations& preparations)
    : state_(state), queue_(queue), store_alarm_(store_alarm), requests_(requests), preparations_(preparations) {}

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

// Kept submission `path`, opened as kivod's to read, in its own folder:
// never followed through a link, and only a file with one name (not a
// second name of someone else's file). Its owner is the submitting user.
int open_kept(const std::string& path, std::uint64_t& size, std::uint32_t& owner) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
        size = static_cast<std::uint64_t>(st.st_size);
        owner = static_cast<std::uint32_t>(st.st_uid);
        return fd;
    }
    if (fd >= 0) close(fd);
    return -1;
}

bool read_at(int fd, std::uint64_t offset, std::size_t length, std::string& out) {
    out.resize(length);
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// The documents copied from the kept file into `folder` as d01, d02, ...,
// a piece at a time.
bool copy_documents(int fd, const std::vector<KeptDocument>& documents, const std::string& folder) {
    if (mkdir(folder.c_str(), 0700) != 0) return false;
    std::string piece;
    for (std::size_t i = 0; i < documents.size(); ++i) {
        const std::string path = folder + "/" + stored_document_name(static_cast<int>(i) + 1);
        const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (out < 0) return false;
        bool ok = true;
        for (std::uint64_t done = 0; ok && done < documents[i].length;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(1u << 20, documents[i].length - done));
            ok = read_at(fd, documents[i].offset + done, n, piece) &&
                 write(out, piece.data(), n) == static_cast<ssize_t>(n);
            done += n;
        }
        close(out);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

void SpoolIntake::take(const std::string& path) {
    std::uint64_t size = 0;
    std::uint32_t uid = 0;
    const int fd = open_kept(path, size, uid);
    if (fd < 0) {
        say("kivod: %s passed over: not a kept submission", path.c_str());
        unlink(path.c_str());
        return;
    }
    // Only the request and the frames' heads are read here: the documents
    // go from the file to disk, never whole into memory.
    KeptSubmission kept;
    std::string error;
    const bool whole = read_kept_submission(
        size,
        [fd](std::uint64_t offset, std::size_t length, std::string& out) { return read_at(fd, offset, length, out); },
        kept, error);
    if (!whole) {
        close(fd);
        return reject(path, error);
    }
    // Judged by what it holds, not by its size on disk: its documents count
    // against the owner's budget while they are copied and prepared.
    const std::uint64_t mb = 1024 * 1024;
    if (kept.bytes > preparations_.user_budget()) {
        close(fd);
        return reject(path, "its documents hold " + std::to_string((kept.bytes + mb - 1) / mb) +
                                " MB, more than a user's budget of " +
                                std::to_string(preparations_.user_budget() / mb) + " MB");
    }
    std::string refusal;
    if (!preparations_.hold(uid, kept.bytes, refusal)) {
        close(fd);
        say("kivod: kept submission %s left for the next start: %s", path.c_str(), refusal.c_str());
        return;
    }
    const std::string folder = incoming_folder(state_) + "/kept-" + std::to_string(++serial_);
    const bool copied = copy_documents(fd, kept.documents, folder);
    close(fd);
    preparations_.release(uid, kept.bytes);
    std::error_code ec;
    if (!copied) {
        std::filesystem::remove_all(folder, ec);
        say("kivod: kept submission %s left for the next start: its documents could not be copied", path.c_str());
        return;
    }
    const Peer owner{uid, false};
    const Request& r = kept.request;
    Asking a;
    a.what = Ask::send;
    a.asker = owner;
    a.submit = submitting_from(r, {});
    a.schedule = r.schedule;
    a.submit.received = folder;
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
            std::filesystem::remove_all(folder, ec);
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
        std::filesystem::remove_all(folder, ec);
        return;
    } catch (const nlohmann::json::exception&) {
        std::filesystem::remove_all(folder, ec);
        return reject(path, "a request kivod can not read");
    }
    // Refused before a preparation took the folder: nothing of it is kept.
    std::filesystem::remove_all(folder, ec);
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

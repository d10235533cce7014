#include "service/preparations.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "queue/address_book_store.h"
#include "service/child.h"
#include "service/drain.h"
#include "service/log_line.h"
#include "service/service_clock.h"
#include "service/state_layout.h"

namespace kivo {

namespace {

// A job not delivered within a day is given up.
constexpr std::int64_t kill_after_seconds = 24 * 60 * 60;

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// kivosend's message about a stored document, told with the name the user
// gave it: each whole word dNN becomes that name.
std::string with_user_names(std::string line, const std::vector<std::string>& names) {
    line.erase(std::remove(line.begin(), line.end(), '\a'), line.end());
    std::string out;
    std::size_t i = 0;
    while (i < line.size()) {
        const bool starts = line[i] == 'd' && (i == 0 || !is_name_char(line[i - 1])) && i + 3 <= line.size() &&
                            std::isdigit(static_cast<unsigned char>(line[i + 1])) &&
                            std::isdigit(static_cast<unsigned char>(line[i + 2])) &&
                            (i + 3 == line.size() || !is_name_char(line[i + 3]));
        if (starts) {
            const int n = std::stoi(line.substr(i + 1, 2));
            if (n >= 1 && n <= static_cast<int>(names.size())) {
                out += printable(names[static_cast<std::size_t>(n - 1)]);
                i += 3;
                continue;
            }
        }
        out += line[i++];
    }
    return out;
}

std::string last_line(const std::string& text) {
    std::size_t end = text.size();
    while (end > 0) {
        while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == ' ')) --end;
        const std::size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
        const std::size_t from = start == std::string::npos ? 0 : start + 1;
        std::string line = text.substr(from, end - from);
        if (!line.empty()) return line;
        end = from;
    }
    return "the documents could not be prepared";
}

// The bytes of the documents d01..dNN in `folder`.
std::uint64_t stored_bytes(const std::string& folder, int files) {
    std::uint64_t bytes = 0;
    for (int i = 1; i <= files; ++i) {
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(folder + "/" + stored_document_name(i), ec);
        if (!ec) bytes += size;
    }
    return bytes;
}

// The documents under kivod's own names, in a folder of its own: no name a
// client gave becomes a path.
bool store_documents(const std::string& folder, const std::vector<std::string>& documents) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    bool stored = std::filesystem::create_directories(folder, ec);
    for (std::size_t i = 0; stored && i < documents.size(); ++i) {
        const std::string path = folder + "/" + stored_document_name(static_cast<int>(i) + 1);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        stored =
            fd >= 0 && write(fd, documents[i].data(), documents[i].size()) == static_cast<ssize_t>(documents[i].size());
        if (fd >= 0) close(fd);
    }
    return stored;
}

}  // namespace

struct Preparations::Preparation {
    Child child;
    std::int64_t job = 0;
    std::string folder;
    std::vector<std::string> names;
    NewJob new_job;
    std::string output;
    bool preview = false;      // the web page's preview: no job
    bool from_upload = false;  // the web page's documents: its page limit is told
    PreparedDone done;
    PrepareJob work;           // what its child is to do, once admitted
    std::uint64_t ticket = 0;  // its place in the admission
    std::uint64_t client = 0;  // a preview's asker, while it waits (client_left)
    bool left = false;         // its client went away: stopped
    std::int64_t started_ms = 0;  // when its child started
};

Preparations::Preparations(EventLoop& loop, Queue& queue, StoreAlarm& store_alarm, PreparationSettings settings)
    : loop_(loop),
      queue_(queue),
      store_alarm_(store_alarm),
      settings_(std::move(settings)),
      // One slot a core, and never fewer than two: one user's documents
      // hold at most all but one (admission.h).
      admission_(AdmissionLimits{.at_once = static_cast<int>(std::max(2L, sysconf(_SC_NPROCESSORS_ONLN)))}) {}

Preparations::~Preparations() {
    for (auto& p : preparations_) close_report(*p);
}

CoverRequest Preparations::cover_request(CoverFields fields, const std::string& number) const {
    CoverRequest cover;
    cover.wanted = true;
    cover.fields = std::move(fields);
    cover.facts.fax = number;
    cover.facts.date = cover_date(now_seconds());
    cover.template_text = settings_.cover_template.empty() ? default_cover_template() : settings_.cover_template;
    return cover;
}

void Preparations::submit(Submitting s, PreparedDone done) {
    if (stopping_) return done(Prepared{0, 0, "kivod is stopping", true});
    const bool from_upload = !s.upload.empty();
    // Sent again (its answer was lost): answered with the job it made.
    if (!from_upload)
        if (const std::optional<Job> earlier = queue_.submitted_job(s.job.owner, s.job.submission))
            return done(Prepared{earlier->id, earlier->pages, "", false});
    auto prep = std::make_unique<Preparation>();
    prep->from_upload = from_upload;
    prep->names = std::move(s.names);
    prep->done = std::move(done);
    prep->job = queue_.reserve(s.job.owner, now_seconds());
    prep->folder = job_folder(settings_.state, prep->job);
    prep->new_job = std::move(s.job);
    prep->work.resolution = s.resolution;
    prep->work.fax_file = s.fax_file;
    prep->work.dither = s.dither;
    if (s.cover) prep->work.cover = cover_request(std::move(s.cover_fields), prep->new_job.number);
    Preparation& p = *prep;
    bool stored = false;
    std::uint64_t bytes = 0;
    std::uint32_t charged = p.new_job.owner;
    int files = 0;
    std::string refusal;
    if (!s.received.empty()) {
        // Written into a folder of kivod's own as they came: it becomes the job's.
        std::error_code ec;
        std::filesystem::remove_all(p.folder, ec);
        stored = std::rename(s.received.c_str(), p.folder.c_str()) == 0;
        if (!stored) std::filesystem::remove_all(s.received, ec);
        files = static_cast<int>(p.names.size());
        bytes = stored ? stored_bytes(p.folder, files) : 0;
        refusal = "the documents could not be stored";
    } else if (!from_upload) {
        stored = store_documents(p.folder, s.documents);
        for (const std::string& f : s.documents) bytes += f.size();
        files = static_cast<int>(s.documents.size());
        refusal = "the documents could not be stored";
    } else {
        std::error_code ec;
        std::filesystem::remove_all(p.folder, ec);
        stored = std::rename(s.upload.c_str(), p.folder.c_str()) == 0;
        if (!stored) {
            refusal = s.prepared ? "no such preview (it lasts 15 minutes)" : "the documents could not be stored";
        } else if (s.prepared) {
            // A preview's pages, made already: the job is queued at once.
            return finish(p, 0);
        }
        // The web page's documents, charged to the signed-in user who sent
        // them (the job's owner), like those of the socket.
        files = static_cast<int>(p.names.size());
        bytes = stored_bytes(p.folder, files);
        if (stored) refusal = "the documents could not be prepared";
    }
    p.work.folder = p.folder;
    p.work.files = files;
    if (!stored || !admit(p, charged, bytes, refusal)) {
        queue_.discard(p.job);
        std::error_code ec;
        std::filesystem::remove_all(p.folder, ec);
        return p.done(Prepared{0, 0, refusal, true});
    }
    preparations_.push_back(std::move(prep));
}

void Preparations::preview(std::uint32_t user, std::uint64_t client, const std::string& folder,
                           std::vector<std::string> names, Resolution resolution, PreparedDone done,
                           const CoverFields* cover, const std::string& number) {
    if (stopping_) return done(Prepared{0, 0, "kivod is stopping", true});
    auto prep = std::make_unique<Preparation>();
    prep->client = client;
    prep->work.resolution = resolution;
    if (cover != nullptr) prep->work.cover = cover_request(*cover, number);
    prep->folder = folder;
    prep->preview = true;
    prep->from_upload = true;
    prep->names = std::move(names);
    prep->done = std::move(done);
    const int files = static_cast<int>(prep->names.size());
    prep->work.folder = folder;
    prep->work.files = files;
    std::string refusal = "the documents could not be prepared";
    if (!admit(*prep, user, stored_bytes(folder, files), refusal))
        return prep->done(Prepared{0, 0, refusal, true});
    preparations_.push_back(std::move(prep));
}

// Every preparation asks its turn: it starts now, waits for one to end
// (started then by start_admitted), or is refused for now, over its user's
// budget, with `refusal` saying so.
bool Preparations::admit(Preparation& p, std::uint32_t user, std::uint64_t bytes, std::string& refusal) {
    p.work.max_pages = settings_.max_pages;
    p.work.config = settings_.config;
    p.ticket = ++ticket_serial_;
    const AdmitAnswer answer = admission_.ask(p.ticket, user, bytes);
    if (answer.verdict == Admit::refused) {
        refusal = answer.refusal;
        return false;
    }
    if (answer.verdict == Admit::wait || launch(p)) return true;
    for (std::uint64_t t : admission_.finished(p.ticket)) admitted_.push_back(t);
    return false;
}

bool Preparations::launch(Preparation& p) {
    const PrepareJob pj = p.work;
    p.child = start_child([&](int fd) {
        // A process group of its own, with the programs it runs
        // (Ghostscript): stopped, they all end together.
        setpgid(0, 0);
        return run_prepare_child(pj, fd);
    });
    if (p.child.pid < 0) return false;
    p.started_ms = now_ms();
    setpgid(p.child.pid, p.child.pid);
    Preparation* prep = &p;
    loop_.watch(
        p.child.report_fd, [] { return static_cast<short>(POLLIN); },
        [this, prep](short) {
            if (!drain(prep->child.report_fd, prep->output)) close_report(*prep);
        });
    return true;
}

void Preparations::close_report(Preparation& p) {
    if (p.child.report_fd < 0) return;
    loop_.forget(p.child.report_fd);
    close(p.child.report_fd);
    p.child.report_fd = -1;
}

void Preparations::start_admitted() {
    while (!admitted_.empty()) {
        const std::uint64_t ticket = admitted_.front();
        admitted_.erase(admitted_.begin());
        const auto it = std::find_if(preparations_.begin(), preparations_.end(),
                                     [&](const auto& p) { return p->ticket == ticket && p->child.pid < 0; });
        if (it == preparations_.end()) {
            for (std::uint64_t t : admission_.finished(ticket)) admitted_.push_back(t);
            continue;
        }
        if (launch(**it)) continue;
        (*it)->output = "kivod could not start the preparation";
        finish(**it, 1 << 8);
        for (std::uint64_t t : admission_.finished(ticket)) admitted_.push_back(t);
        preparations_.erase(it);
    }
}

bool Preparations::child_ended(pid_t pid, int status) {
    const auto it =
        std::find_if(preparations_.begin(), preparations_.end(), [&](const auto& p) { return p->child.pid == pid; });
    if (it == preparations_.end()) return false;
    Preparation& prep = **it;
    if (prep.child.report_fd >= 0) drain(prep.child.report_fd, prep.output);
    close_report(prep);
    if (on_prepared) on_prepared(static_cast<double>(now_ms() - prep.started_ms) / 1000.0);
    finish(prep, status);
    for (std::uint64_t t : admission_.finished(prep.ticket)) admitted_.push_back(t);
    preparations_.erase(it);
    return true;
}

void Preparations::client_left(std::uint64_t client) {
    if (client == 0) return;
    const auto it = std::find_if(preparations_.begin(), preparations_.end(),
                                 [&](const auto& p) { return p->preview && p->client == client; });
    if (it == preparations_.end() || (*it)->left) return;
    Preparation& p = **it;
    p.left = true;
    say("kivod: a preview was stopped: its client went away");
    if (p.child.pid > 0) {
        // Ended with what it runs; answered when it has ended.
        if (kill(-p.child.pid, SIGKILL) != 0) kill(p.child.pid, SIGKILL);
        return;
    }
    for (std::uint64_t t : admission_.finished(p.ticket)) admitted_.push_back(t);
    p.done(Prepared{0, 0, "stopped: its client went away", false});
    preparations_.erase(it);
}

void Preparations::begin_stop() {
    stopping_ = true;
    // Each child with the programs it runs, in its process group.
    for (auto& p : preparations_)
        if (p->child.pid > 0 && kill(-p->child.pid, SIGTERM) != 0) kill(p->child.pid, SIGTERM);
    // Those still waiting for their turn end now, as cut ones do.
    for (auto it = preparations_.begin(); it != preparations_.end();) {
        if ((*it)->child.pid > 0) {
            ++it;
            continue;
        }
        admission_.finished((*it)->ticket);
        finish(**it, 0);
        it = preparations_.erase(it);
    }
    admitted_.clear();
}

void Preparations::finish(Preparation& p, int status) {
    const bool made = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !stopping_ && !p.left;
    int pages = made ? count_prepared_pages(p.folder) : 0;
    std::string refused = pages > 0 ? "" : with_user_names(last_line(p.output), p.names);
    if (p.left) refused = "stopped: its client went away";
    if (p.from_upload && pages > settings_.max_pages) {
        refused = "the documents make " + std::to_string(pages) + " pages; a fax from the web page has at most " +
                  std::to_string(settings_.max_pages);
        pages = 0;
    }
    if (p.preview) return p.done(Prepared{0, pages, refused, false});
    bool store_refused = false;
    bool duplicate = false;
    if (pages > 0) {
        p.new_job.pages = pages;
        p.new_job.fine = read_page_resolution_fine(p.folder);
        const std::int64_t now = now_seconds();
        if (p.new_job.kill_time == 0) p.new_job.kill_time = std::max(now, p.new_job.send_at) + kill_after_seconds;
        try {
            // The same submission sent twice at once: the first one made
            // stays the only job, and this one is answered with it.
            if (const std::optional<Job> earlier = queue_.submitted_job(p.new_job.owner, p.new_job.submission)) {
                queue_.discard(p.job);
                std::error_code ec;
                std::filesystem::remove_all(p.folder, ec);
                p.job = earlier->id;
                pages = earlier->pages;
                duplicate = true;
            } else {
                queue_.submit(p.job, p.new_job, now);
            }
            store_alarm_.taken();
        } catch (const StoreError& e) {
            store_alarm_.refused(e.what());
            store_refused = true;
            refused = "kivod can not store it now; try again later";
            pages = 0;
        }
    }
    if (pages > 0) {
        if (duplicate)
            say("kivod: job %lld: the same submission again, not queued twice", static_cast<long long>(p.job));
        else
            say("kivod: job %lld queued: %d page%s to %s%s", static_cast<long long>(p.job), pages,
                pages == 1 ? "" : "s", p.new_job.number.c_str(), recipient_suffix(p.new_job.recipient).c_str());
        return p.done(Prepared{p.job, pages, "", false});
    }
    // A reservation the store could not drop now is dropped at the next
    // start.
    try {
        queue_.discard(p.job);
    } catch (const StoreError&) {}
    std::error_code ec;
    std::filesystem::remove_all(p.folder, ec);
    Prepared result{0, 0, refused, false};
    // Stopped, not refused: the documents were never judged, and a client
    // that can (the mail gateway) sends them again later.
    if (stopping_) result = Prepared{0, 0, "kivod is stopping", true};
    if (store_refused) result = Prepared{0, 0, refused, true};
    p.done(result);
}

}  // namespace kivo

// Submissions on their way to the queue: each one's pages are made in a
// child of kivod (prepare_child.h), one a core at a time, shared fairly
// between users and within each user's byte budget (admission.h; a web
// upload is the signed-in user's), and the job is queued when they are
// made. One path for every submission: its documents come as bytes (the
// control socket, a kept submission of the spool) or as a folder of the
// web page's uploads; the web page's preview is the same work with no job.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "queue/queue.h"
#include "queue/store_alarm.h"
#include "service/admission.h"
#include "service/event_loop.h"
#include "service/page_resolution.h"
#include "service/prepare_child.h"
#include "settings/config.h"

namespace kivo {

// What a submission brings.
struct Submitting {
    NewJob job;  // number, owner, notify, report_to, submission, one_d
    // The resolution asked for; the job's is the one the preparation chose.
    Resolution resolution = Resolution::automatic;
    bool fax_file = false;
    bool dither = false;
    std::vector<std::string> names;      // the documents as their user named them
    std::vector<std::string> documents;  // their bytes, or else
    std::string upload;                  // a folder of the web page's uploads holding d01..
    std::string received;                // or a folder of kivod's own they were written into as they came
    bool prepared = false;               // that folder holds a preview's pages, made already
    bool cover = false;                  // a cover page goes first (prepare_cover.h)
    CoverFields cover_fields{};
    std::string webhook;  // where the job's end is posted (empty: nowhere); kept by Requests
};

// How it ended: a job and its pages, or why not.
struct Prepared {
    std::int64_t job = 0;  // 0: no job (a preview, or refused)
    int pages = 0;
    std::string error;   // refused: one line
    bool again = false;  // kivod's own trouble that passes: sent again later, it may be taken
};
using PreparedDone = std::function<void(const Prepared&)>;

struct PreparationSettings {
    std::string state;  // the state folder
    int max_pages = 0;  // MaxPages
    FaxConfig config;   // kivo.cfg as kivosend reads it
    // The cover page's template: cover.txt beside kivo.cfg, or the default.
    std::string cover_template;
};

class Preparations {
public:
    Preparations(EventLoop& loop, Queue& queue, StoreAlarm& store_alarm, PreparationSettings settings);
    ~Preparations();
    Preparations(const Preparations&) = delete;
    Preparations& operator=(const Preparations&) = delete;

    // Prepares a submission; `done` is called once, at once when it is
    // refused or was made before (the same submission id), else when its
    // pages are made. Throws StoreError when the store refuses the job's
    // reservation (nothing was changed then).
    void submit(Submitting submission, PreparedDone done);
    // Prepares the documents d01.. of `folder` in place, as a preview for
    // the signed-in `user` (charged to their budget and slots): no job is
    // made. `done` is called once.
    // With `cover`, page 1 is the cover page of a fax to `number`.
    // `client` names whoever waits for it (0: none), for client_left.
    void preview(std::uint32_t user, std::uint64_t client, const std::string& folder, std::vector<std::string> names,
                 Resolution resolution, PreparedDone done, const CoverFields* cover = nullptr,
                 const std::string& number = {});
    // The client that asked for a preview went away: its preparation is
    // stopped (the child and the programs it runs), or dropped while it
    // waits for a slot, and answered as stopped. A submission goes on:
    // its job was asked for, and is kept.
    void client_left(std::uint64_t client);

    // A user's documents on their way in hold part of the user's byte
    // budget until they are submitted or dropped (admission.h: try_keep).
    bool hold(std::uint32_t user, std::uint64_t bytes, std::string& refusal) {
        return admission_.try_keep(user, bytes, refusal);
    }
    void release(std::uint32_t user, std::uint64_t bytes) { admission_.release(user, bytes); }
    std::uint64_t user_budget() const { return admission_.user_budget(); }

    // A child ended: true when it was a preparation's.
    bool child_ended(pid_t pid, int status);
    // Told how long each preparation's child ran, in seconds (metrics).
    std::function<void(double seconds)> on_prepared;
    // Starts the preparations whose turn came when another ended.
    void start_admitted();
    // Ends every preparation: children are ended, those waiting answered.
    void begin_stop();
    // Preparations are under way or waiting for their turn.
    bool busy() const { return !preparations_.empty(); }
    // MaxPages, the page settings and the cover page's template for the
    // preparations started from now on (kivo.cfg read again).
    void set_settings(int max_pages, const FaxConfig& config, const std::string& cover_template) {
        settings_.max_pages = max_pages;
        settings_.config = config;
        settings_.cover_template = cover_template;
    }

private:
    struct Preparation;
    // A cover page for a fax to `number`, dated now.
    CoverRequest cover_request(CoverFields fields, const std::string& number) const;
    bool admit(Preparation& p, std::uint32_t user, std::uint64_t bytes, std::string& refusal);
    bool launch(Preparation& p);
    void finish(Preparation& p, int status);
    void close_report(Preparation& p);

    EventLoop& loop_;
    Queue& queue_;
    StoreAlarm& store_alarm_;
    PreparationSettings settings_;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Preparation>> preparations_;
    // Preparations at once (one a core) and each user's bytes in flight.
    Admission admission_;
    std::uint64_t ticket_serial_ = 0;
    std::vector<std::uint64_t> admitted_;  // tickets whose turn came, to be started
};

}  // namespace kivo

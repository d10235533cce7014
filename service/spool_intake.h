// Submissions kept in spool/ while kivod was down (the client wrote them
// there itself), taken in at the start through the same dispatch as the
// socket's, a few at a time. One that is done with is removed; one that is
// not whole and valid is moved aside to spool/rejected/; one that kivod
// could not take now (it stopped, the store refused) stays for the next
// start.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "queue/queue.h"
#include "queue/store_alarm.h"
#include "service/requests.h"

namespace kivo {

class SpoolIntake {
public:
    SpoolIntake(const std::string& state, Queue& queue, StoreAlarm& store_alarm, Requests& requests);

    // Finds the kept submissions, oldest first, and takes the first in.
    void scan();
    // Takes the next ones in while fewer than a few are being prepared.
    void take_more();
    // Takes no more in; those being prepared end as kivod's children do.
    void stop() { stopping_ = true; }

private:
    void take(const std::string& path);
    void done_at_once(const std::string& path, const Answered& answer);
    void done_later(const std::string& path, const Answered& answer);
    void reject(const std::string& path, const std::string& why);

    std::string state_;
    Queue& queue_;
    StoreAlarm& store_alarm_;
    Requests& requests_;
    bool stopping_ = false;
    std::deque<std::string> waiting_;  // not yet taken in, oldest first
    long in_hand_ = 0;                 // being prepared
};

}  // namespace kivo

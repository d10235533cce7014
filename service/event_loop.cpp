#include "service/event_loop.h"

#include <poll.h>

#include <cerrno>

namespace kivo {

void EventLoop::watch(int fd, Events events, Handler handler) {
    entries_[fd] = Entry{std::move(events), std::move(handler), ++serial_};
}

void EventLoop::forget(int fd) { entries_.erase(fd); }

void EventLoop::add_deadline(Deadline deadline) { deadlines_.push_back(std::move(deadline)); }

int EventLoop::timeout_ms() const {
    int timeout = -1;
    for (const Deadline& d : deadlines_) {
        const int t = d();
        if (t >= 0 && (timeout < 0 || t < timeout)) timeout = t;
    }
    return timeout;
}

bool EventLoop::run_once() {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> serials;
    for (const auto& [fd, entry] : entries_) {
        fds.push_back({fd, entry.events(), 0});
        serials.push_back(entry.serial);
    }
    const int n = poll(fds.data(), fds.size(), timeout_ms());
    if (n < 0) return errno == EINTR;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // A handler run before may have closed this descriptor, and another
        // may have been opened under its number since the wait.
        const auto it = entries_.find(fds[i].fd);
        if (it == entries_.end() || it->second.serial != serials[i]) continue;
        // A copy: the handler may forget its own descriptor.
        const Handler handler = it->second.handler;
        handler(fds[i].revents);
    }
    return true;
}

}  // namespace kivo

// kivod's one event loop: poll() over a table from descriptor to handler,
// with a timeout that is the nearest of the parts' own deadlines. Each
// part watches its descriptors (the listener, its clients, a child's
// report pipe, the web link) and forgets one before it closes it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace kivo {

class EventLoop {
public:
    // The events wanted on a descriptor now (POLLIN, POLLOUT), asked
    // before each wait; 0 still reports its hang-up and errors.
    using Events = std::function<short()>;
    // Runs with the events that came.
    using Handler = std::function<void(short revents)>;
    // Milliseconds until a part's next timer is due; -1 when it has none.
    using Deadline = std::function<int()>;

    // Watches `fd` until forget(fd); watching it again replaces its handler.
    void watch(int fd, Events events, Handler handler);
    // No event of `fd` is handled after this, not even one of the round
    // under way: called before the descriptor is closed.
    void forget(int fd);
    // A part's timer, asked before each wait.
    void add_deadline(Deadline deadline);

    // One round: waits for a watched descriptor or the nearest deadline,
    // then runs the handlers of the descriptors that are ready. False when
    // poll() failed (errno tells why).
    bool run_once();

    // The nearest deadline in milliseconds, -1 for none.
    int timeout_ms() const;

private:
    struct Entry {
        Events events;
        Handler handler;
        std::uint64_t serial = 0;  // a descriptor closed and reused is a new entry
    };
    std::map<int, Entry> entries_;
    std::vector<Deadline> deadlines_;
    std::uint64_t serial_ = 0;
};

}  // namespace kivo

// Work handed to kivod's event loop from other threads (the web server's):
// the loop is the queue's only user and the only thread that forks, so a
// change asked for on the web is a task the loop runs. A task is posted
// with a mutex-guarded list and a wake-up on an eventfd the loop polls.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kivo {

class LoopTasks {
public:
    LoopTasks();
    ~LoopTasks();
    LoopTasks(const LoopTasks&) = delete;
    LoopTasks& operator=(const LoopTasks&) = delete;

    // The descriptor the loop polls for POLLIN.
    int fd() const { return fd_; }
    // Queues `task` for the loop; after close() it is dropped unrun (what
    // it holds is destroyed, so a promise in it is broken).
    void post(std::function<void()> task);
    // The loop's side: runs every task posted so far.
    void run_pending();
    // No task runs any more; those still queued are dropped.
    void close();

    // From another thread: `f` run on the loop, its result waited for.
    // Nothing when the loop has stopped.
    template <typename T>
    std::optional<T> call(std::function<T()> f) {
        auto promise = std::make_shared<std::promise<T>>();
        std::future<T> result = promise->get_future();
        post([promise, f = std::move(f)] { promise->set_value(f()); });
        try {
            return result.get();
        } catch (const std::future_error&) {
            return std::nullopt;
        }
    }

private:
    int fd_ = -1;
    std::mutex mutex_;
    bool closed_ = false;
    std::vector<std::function<void()>> tasks_;
};

}  // namespace kivo

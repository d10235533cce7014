/*
 * Lets other threads hand closures to the loop. post appends under the mutex and adds one to the
 * eventfd counter. run_pending empties the counter, takes the whole batch under the lock and runs
 * it outside. close marks the queue shut and drops whatever is still queued.
 */
#include "service/loop_tasks.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace kivo {

LoopTasks::LoopTasks() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

LoopTasks::~LoopTasks() {
    close();
    if (fd_ >= 0) ::close(fd_);
}

void LoopTasks::post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!closed_) {
            tasks_.push_back(std::move(task));
            // A moved-from std::function has no set state, so it is cleared here to mark the task
            // as taken. A task still set after the block was refused because the queue is closed.
            task = nullptr;
        }
    }
    if (task) {
        task = nullptr;  // dropped outside the lock
        return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);
}

void LoopTasks::run_pending() {
    std::uint64_t count;
    [[maybe_unused]] const ssize_t n = read(fd_, &count, sizeof count);
    std::vector<std::function<void()>> now;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        now.swap(tasks_);
    }
    for (auto& task : now) task();
}

void LoopTasks::close() {
    std::vector<std::function<void()>> dropped;
    std::lock_guard<std::mutex> hold(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
    // The lock is released before the dropped tasks are destroyed (the
    // guard was declared after them).
}

}  // namespace kivo

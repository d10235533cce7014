// kivod's children: each call (and each preparation of a submission's
// pages) runs in a process of its own, forked from kivod, that reports on a
// pipe and never touches the job store. A child ends with kivod: when kivod
// dies, however it dies, the child gets SIGTERM and ends its call in order.
#pragma once

#include <functional>
#include <sys/types.h>

namespace kivo {

struct Child {
    pid_t pid = -1;
    int report_fd = -1;  // the parent's end of the child's report pipe
};

// Forks; the child runs `body` with the write end of the report pipe and
// then _exit()s with what it returns. The child starts with no signal
// blocked, the default actions back and SIGTERM due when the parent dies.
// pid -1 when no process could be made.
Child start_child(const std::function<int(int report_fd)>& body);

}  // namespace kivo

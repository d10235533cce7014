#include "service/control_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "service/log_line.h"
#include "service/protocol.h"
#include "service/service_clock.h"

namespace kivo {

namespace {

// The most clients connected at once, in all and of one user.
constexpr std::size_t max_clients = 512;
constexpr std::size_t max_clients_per_user = 64;
// How long a client may send nothing before it is closed.
constexpr std::int64_t client_idle_ms = 5000;
// How long the listener rests when no descriptor is left for a client.
constexpr std::int64_t accept_pause_ms = 500;

}  // namespace

ControlSocket::ControlSocket(EventLoop& loop, int listen_fd, FrameHandler on_frame)
    : loop_(loop), listen_fd_(listen_fd), on_frame_(std::move(on_frame)) {
    loop_.watch(
        listen_fd_, [this]() -> short { return !stopped_ && now_ms() >= paused_until_ms_ ? POLLIN : 0; },
        [this](short) {
            if (!stopped_ && now_ms() >= paused_until_ms_) accept_client();
        });
}

ControlSocket::~ControlSocket() {
    loop_.forget(listen_fd_);
    for (auto& [fd, c] : clients_) {
        loop_.forget(fd);
        close(fd);
    }
}

void ControlSocket::stop() { stopped_ = true; }

int ControlSocket::next_ms() const {
    // The listener left out for a moment comes back by the timer.
    const std::int64_t paused = paused_until_ms_ - now_ms();
    if (paused > 0) return static_cast<int>(std::min<std::int64_t>(paused + 1, 1000));
    // Idle clients are looked for every second while any is connected.
    return clients_.empty() ? -1 : 1000;
}

Client* ControlSocket::find(std::uint64_t serial) {
    for (auto& [fd, c] : clients_)
        if (c->serial == serial) return c.get();
    return nullptr;
}

void ControlSocket::reply(Client& c, const std::string& payload) {
    c.out += frame(payload);
    c.last_heard_ms = now_ms();
}

// A client that sends nothing more, stuck in the middle of a frame or not
// reading its answer, is closed after a few seconds: it holds a descriptor
// and a buffer. One waiting for a job's end or for its preparation is not
// idle.
void ControlSocket::close_idle() {
    const std::int64_t now = now_ms();
    std::vector<int> idle;
    for (const auto& [fd, c] : clients_)
        if (!c->preparing && !c->waiting && now - c->last_heard_ms > client_idle_ms) idle.push_back(fd);
    for (int fd : idle) close_client(fd);
}

void ControlSocket::close_client(int fd) {
    loop_.forget(fd);
    close(fd);
    clients_.erase(fd);
}

void ControlSocket::accept_client() {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        // No descriptor left: the waiting client stays in the backlog, and
        // the listener is left out of the poll for a moment rather than
        // reported ready again at once, for ever.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            say("kivod: a client can not be taken now: %s", std::strerror(errno));
            paused_until_ms_ = now_ms() + accept_pause_ms;
        }
        return;
    }
    const std::optional<Peer> peer = socket_peer(fd);
    if (!peer) {
        close(fd);
        return;
    }
    // Clients are capped in all and per user, so that one user's
    // connections can not take every descriptor; one over is told so.
    const std::size_t theirs = static_cast<std::size_t>(std::count_if(
        clients_.begin(), clients_.end(), [&](const auto& other) { return other.second->peer.uid == peer->uid; }));
    if (clients_.size() >= max_clients || theirs >= max_clients_per_user) {
        const std::string busy = frame(error_text("kivod has too many clients; try again later", true));
        if (send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            // The answer is a courtesy: the connection is closed either way.
        }
        close(fd);
        return;
    }
    auto c = std::make_unique<Client>();
    c->serial = ++serial_;
    c->fd = fd;
    c->peer = *peer;
    c->last_heard_ms = now_ms();
    Client* client = c.get();
    clients_[fd] = std::move(c);
    loop_.watch(
        fd,
        [client]() -> short {
            return static_cast<short>((client->preparing ? 0 : POLLIN) | (client->out.empty() ? 0 : POLLOUT));
        },
        [this, fd](short revents) { on_client(fd, revents); });
}

void ControlSocket::on_client(int fd, short revents) {
    const auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    Client& c = *it->second;
    if ((revents & POLLOUT) != 0 && !c.out.empty()) {
        const ssize_t w = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (w > 0) {
            c.out.erase(0, static_cast<std::size_t>(w));
            c.last_heard_ms = now_ms();
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR) c.close_when_sent = true, c.out.clear();
    }
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_client(c);
    if (c.close_when_sent && c.out.empty()) close_client(fd);
}

void ControlSocket::read_client(Client& c) {
    char chunk[65536];
    while (true) {
        const ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            c.in.append(chunk, static_cast<std::size_t>(n));
            c.last_heard_ms = now_ms();
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        // The client went away: a submission it did not finish is dropped;
        // a preparation under way still ends with its job kept.
        c.close_when_sent = true;
        c.out.clear();
        c.waiting = false;
        break;
    }
    take_frames(c);
}

void ControlSocket::take_frames(Client& c) {
    while (!c.close_when_sent && !c.preparing) {
        std::string error;
        std::optional<std::string> payload = take_frame(c.in, error);
        if (!error.empty()) {
            reply(c, error_text(error));
            c.close_when_sent = true;
            break;
        }
        if (!payload) break;
        on_frame_(c, std::move(*payload));
    }
}

}  // namespace kivo

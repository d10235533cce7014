// kivod's control socket: the listener and its connected clients, their
// frames in and out, and the limits that keep one client from holding the
// service: clients are capped in all and per user, one that sends nothing
// (or stops in the middle of a frame, or reads no answer) is closed after
// a few seconds, and with no descriptor left the listener rests a moment.
// Each complete frame goes to one handler (the socket's requests).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/event_loop.h"
#include "service/messages.h"
#include "service/peer.h"

namespace kivo {

struct Client {
    std::uint64_t serial = 0;  // never reused, unlike the descriptor
    int fd = -1;
    Peer peer;
    std::string in, out;
    bool close_when_sent = false;
    // Its answer comes when a preparation ends: nothing more is read.
    bool preparing = false;
    // It waits for a job's end: read (its leaving is seen), never idle.
    bool waiting = false;
    std::int64_t last_heard_ms = 0;  // when its last bytes came, or an answer was given or taken
    // A submission: the request, then its documents.
    Request request;
    int files_expected = 0;
    std::vector<std::string> files;
};

class ControlSocket {
public:
    // Each complete frame a client sent, in order, while it is neither
    // preparing nor to be closed.
    using FrameHandler = std::function<void(Client& client, std::string payload)>;

    ControlSocket(EventLoop& loop, int listen_fd, FrameHandler on_frame);
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    // Queues `payload` as a frame to the client. An answer starts the
    // client's time to read it afresh: one that waited long for a job's end
    // is not idle when the end comes.
    void reply(Client& c, const std::string& payload);
    // The client `serial`, or null once it is gone.
    Client* find(std::uint64_t serial);
    // Closes the clients idle for longer than they may be.
    void close_idle();
    // No new clients from now on; those connected are served to the end.
    void stop();
    // When the loop must look again: the listener's rest, idle clients.
    int next_ms() const;

private:
    void accept_client();
    void on_client(int fd, short revents);
    void read_client(Client& c);
    void take_frames(Client& c);
    void close_client(int fd);

    EventLoop& loop_;
    int listen_fd_;
    FrameHandler on_frame_;
    bool stopped_ = false;
    std::uint64_t serial_ = 0;
    std::int64_t paused_until_ms_ = 0;  // the listener rests until then
    std::map<int, std::unique_ptr<Client>> clients_;
};

}  // namespace kivo

// The link to the web page's process: one JSON request a line, each with
// an id, answered with a line of the same id (at once, or when its
// preparation ends). The web page's process reads the browsers' bytes;
// what it asks is read here again with every field's type and size
// checked, and handed to the same dispatch as the control socket's.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>

#include "queue/store_alarm.h"
#include "service/event_loop.h"
#include "service/requests.h"

namespace kivo {

class WebLink {
public:
    // `fd` is the link (non-blocking, -1 for none), `pid` the web page's
    // process, ended with kivod.
    WebLink(EventLoop& loop, int fd, pid_t pid, Requests& requests, StoreAlarm& store_alarm, std::string state);
    ~WebLink();
    WebLink(const WebLink&) = delete;
    WebLink& operator=(const WebLink&) = delete;

    // The link is open: the web page is served.
    bool open() const { return fd_ >= 0; }
    // A child ended: true when it was the web page's process (`stopping`:
    // it may end first at a stop of the whole service, unasked).
    bool child_ended(pid_t pid, int status, bool stopping);
    // Tells the web page's process what it did not ask ({"push": ...}).
    void push(const nlohmann::json& line) { send(line); }
    // Closes the link and asks the web page's process to end (SIGKILL
    // after five seconds).
    void end();

private:
    void request(const std::string& line);
    void read();
    void send(const nlohmann::json& line);
    void flush();
    void close_link();

    EventLoop& loop_;
    int fd_;
    pid_t pid_;
    Requests& requests_;
    StoreAlarm& store_alarm_;
    std::string state_;
    std::string in_, out_;
};

// The answer's line on the web link to request `id`.
nlohmann::json web_answer(const nlohmann::json& id, const Answered& answer);

}  // namespace kivo

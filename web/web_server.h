// kivod's web page and JSON API over HTTP (cpp-httplib). The server runs
// in a process of its own and answers from its threads; everything that
// reads or changes the queue, and every preparation, is asked of kivod's
// event loop through the ServiceLink, so the loop stays the queue's only
// user. Received faxes, page files and the call log are read from the
// state folder directly.
#pragma once

#include <memory>
#include <string>

namespace kivo {

class LiveEvents;
class ServiceLink;

struct WebSettings {
    std::string host;           // the address listened on ("127.0.0.1", "::1", ...)
    int port = 8460;            // 0: any free port
    std::string password_hash;  // WebPassword: its login gives an admin session; empty: sign-in links only
    std::string state;          // the state folder (the page writes only in its web/ folder)
    std::string log_path;       // kivo.log
};

// "ADDRESS:PORT" or "[V6ADDRESS]:PORT" as WebListen gives it. False with
// a one-line reason.
bool parse_web_listen(const std::string& text, std::string& host, int& port, std::string& error);
// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(const std::string& host);

class WebServer {
public:
    // `live` feeds the page's event stream (it outlives the server).
    WebServer(WebSettings settings, ServiceLink& service, LiveEvents& live);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds the address, starting no thread yet (the process confines
    // itself in between); false with the reason.
    bool bind(std::string& error);
    // Serves on threads of its own.
    void serve();
    // The port bound (the one chosen when 0 was asked for).
    int port() const;
    // Stops serving (every event stream ends) and waits for the server's
    // threads.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kivo

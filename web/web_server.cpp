#include "web/web_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>

#include "document/page_png.h"
#include "platform/confine_writes.h"
#include "platform/wall_clock.h"
#include "send/command_line.h"
#include "service/address_book.h"
#include "service/api_keys.h"
#include "service/job_api_json.h"
#include "service/job_json.h"
#include "service/log_line.h"
#include "service/messages.h"
#include "service/prepare_child.h"
#include "service/proof_of_sending.h"
#include "service/protocol.h"
#include "service/received_fax.h"
#include "service/send_child.h"
#include "service/state_layout.h"
#include "service/web_uploads.h"
#include "settings/webhook_url.h"
#include "web/api_key_access.h"
#include "web/assets.h"
#include "web/connection_limits.h"
#include "web/cover_form.h"
#include "web/deadline_socket.h"
#include "web/book_routes.h"
#include "web/form_token.h"
#include "web/inbox_index.h"
#include "web/live_events.h"
#include "web/login_backoff.h"
#include "web/password.h"
#include "web/schedule_routes.h"
#include "web/service_link.h"
#include "web/upload_form.h"
#include "web/web_access.h"
#include "web/web_sessions.h"

namespace kivo {

using nlohmann::json;

namespace {

// What one upload may bring: bytes in all, and (in the daemon) pages.
constexpr std::size_t max_upload_bytes = 64u * 1024 * 1024;
constexpr const char* upload_limit_text = "the files are larger than 64 MB together";
// A form of fields alone (URL-encoded) is read whole: no more than this.
constexpr std::size_t max_plain_form_bytes = 256 * 1024;
// A preview's pages are kept this long after they were made.
constexpr auto preview_lifetime = std::chrono::minutes(15);
constexpr const char* bad_resolution_message = "the resolution is auto, standard or fine";
// Picture widths the page may ask for, and the full page's.
constexpr int min_png_width = 100, max_png_width = 1728, default_png_width = 1000;
// The PNGs kept made, in bytes.
constexpr std::size_t png_cache_bytes = 48u * 1024 * 1024;
// The server's threads, each serving one connection at a time. The
// connections served at once stay below them, so a thread is always free
// to turn away one more at once instead of leaving it queued; one address
// may hold two browsers' worth (a browser keeps six open to a page).
constexpr std::size_t web_threads = 32;
constexpr std::size_t max_connections = 28;
constexpr std::size_t max_connections_per_address = 12;
// Requests one signed-in user has under way at once (a page's event
// streams among them), so that others on the same address get theirs.
constexpr std::size_t max_requests_per_user = 10;
// A request's headers must come within this time of its connection, or of
// the answer before it; its body within a time for its length.
constexpr auto header_time = std::chrono::seconds(10);
constexpr std::size_t max_header_bytes = 64 * 1024;
constexpr auto body_base_time = std::chrono::seconds(30);
constexpr std::size_t body_bytes_per_second = 256 * 1024;
// No byte for this long either way ends a connection, as does an idle
// keep-alive after this long or this many requests; an answer must be
// written within a time for its length.
constexpr time_t read_timeout_seconds = 5;
constexpr time_t write_timeout_seconds = 5;
constexpr time_t keep_alive_seconds = 5;
constexpr std::size_t keep_alive_requests = 100;
// The cookies: the signed-in session's id, and the nonce the password
// form is signed for.
constexpr std::string_view session_cookie = "kivo_session";
constexpr std::string_view form_cookie = "kivo_form";
// The longest number taken (as on the control socket).
constexpr std::size_t max_number_length = 64;

// An event stream says something at least this often (a comment when
// nothing changed), so that a page whose connection died notices; each
// write must be taken within the write time, or the stream ends and its
// page connects again.
constexpr auto stream_heartbeat = std::chrono::seconds(15);
constexpr auto stream_write_time = std::chrono::seconds(10);
// How long a browser waits before it connects again to a stream that ended.
constexpr int stream_retry_ms = 3000;

constexpr const char* content_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// `length` lower-case hexadecimal digits.
bool is_hex(std::string_view s, std::size_t length) {
    return s.size() == length &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void reply_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json; charset=utf-8");
}

void reply_error(httplib::Response& res, int status, const std::string& message) {
    reply_json(res, status, json{{"error", message}});
}

std::uint64_t fnv1a(std::uint64_t h, const std::string& s) {
    for (const unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}
constexpr std::uint64_t fnv_start = 14695981039346656037ull;

std::string hex64(std::uint64_t v) {
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

bool parse_number(const std::string& text, std::int64_t& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value > 0;
}

// A file's change time and size as one key; false when it is missing.
bool file_stamp(const std::string& path, std::string& stamp) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    stamp =
        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_size);
    return true;
}

const char* content_type_of(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot + 1);
    if (ext == "html") return "text/html; charset=utf-8";
    if (ext == "js") return "text/javascript; charset=utf-8";
    if (ext == "css") return "text/css; charset=utf-8";
    if (ext == "png") return "image/png";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "ico") return "image/x-icon";
    if (ext == "json") return "application/json";
    if (ext == "txt") return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

// PNGs made, least recently used dropped first.
class PngCache {
public:
    std::shared_ptr<const std::string> get(const std::string& key) {
        std::lock_guard<std::mutex> hold(mutex_);
        const auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
    }
    void put(const std::string& key, std::shared_ptr<const std::string> png) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (index_.count(key) != 0) return;
        bytes_ += png->size();
        order_.emplace_front(key, std::move(png));
        index_[key] = order_.begin();
        while (bytes_ > png_cache_bytes && order_.size() > 1) {
            bytes_ -= order_.back().second->size();
            index_.erase(order_.back().first);
            order_.pop_back();
        }
    }

private:
    using Entry = std::pair<std::string, std::shared_ptr<const std::string>>;
    std::mutex mutex_;
    std::list<Entry> order_;
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    std::size_t bytes_ = 0;
};

// The page shown to a browser that is not signed in: how to sign in, and
// the password form when WebPassword is set.
const char* signin_page =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>kivo: sign in</title>"
    "<link rel=\"icon\" href=\"/favicon.svg\" type=\"image/svg+xml\"></head>\n"
    "<body><h1>kivo</h1>{{message}}"
    "<p>To see your faxes here, run <code>kivoq web</code> on this machine: it opens this page in your "
    "browser, signed in as you.</p>{{form}}</body></html>\n";

// The answer to a sign-in: on to the page.
const char* signed_in_page =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>kivo: signed in</title>"
    "<link rel=\"icon\" href=\"/favicon.svg\" type=\"image/svg+xml\">"
    "<meta http-equiv=\"refresh\" content=\"0; url=/\"></head>\n"
    "<body><p>Signed in. <a href=\"/\">On to your faxes</a></p></body></html>\n";

const char* password_form =
    "<form method=\"post\" action=\"/login\">"
    "<input type=\"hidden\" name=\"csrf\" value=\"{{csrf_token}}\">"
    "<label>Password <input type=\"password\" name=\"password\" autofocus required></label> "
    "<button type=\"submit\">Log in</button></form>";

std::string replaced(std::string text, const std::string& what, const std::string& with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// The connection the calling server thread serves, for the handlers that
// set its deadlines, and its id in the server's ConnectionTable.
thread_local DeadlineSocket* current_connection = nullptr;
thread_local std::uint64_t current_connection_id = 0;
// The signed-in user of the request the calling thread answers (set for
// every request before it is routed), or none.
thread_local std::optional<WebUser> current_user;

// Text for an HTML attribute or element.
std::string html_text(const std::string& s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Now plus the time `bytes` of a body or an answer are given to pass.
DeadlineSocket::Clock::time_point transfer_deadline(std::size_t bytes) {
    return DeadlineSocket::Clock::now() + body_base_time + std::chrono::seconds(bytes / body_bytes_per_second);
}

void set_deadline(DeadlineSocket::Clock::time_point deadline) {
    if (current_connection != nullptr) current_connection->set_deadline(deadline);
}

// The next request's line and headers: their time from now, and their
// bytes (cpp-httplib caps a line's length but not the number of lines).
void expect_headers(std::chrono::seconds idle_before) {
    if (current_connection == nullptr) return;
    current_connection->set_deadline(DeadlineSocket::Clock::now() + idle_before + header_time);
    current_connection->set_read_limit(max_header_bytes);
}

// cpp-httplib's Stream over a DeadlineSocket.
class DeadlineStream : public httplib::Stream {
public:
    DeadlineStream(DeadlineSocket& socket, std::string ip, int port)
        : socket_(socket), ip_(std::move(ip)), port_(port) {}
    bool is_readable() const override { return socket_.readable(); }
    bool is_writable() const override { return socket_.writable(); }
    ssize_t read(char* ptr, size_t size) override { return socket_.read(ptr, size); }
    ssize_t write(const char* ptr, size_t size) override { return socket_.write(ptr, size); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = ip_;
        port = port_;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        char host[NI_MAXHOST], serv[NI_MAXSERV];
        if (getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
            getnameinfo(reinterpret_cast<sockaddr*>(&local), length, host, sizeof host, serv, sizeof serv,
                        NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            ip = host;
            port = std::atoi(serv);
        }
    }
    socket_t socket() const override { return socket_.fd(); }

private:
    DeadlineSocket& socket_;
    std::string ip_;
    int port_;
};

// cpp-httplib's server with what the library does not offer: a cap on the
// connections served at once (in all, per address and per signed-in
// user: see ConnectionTable), and deadlines for each request's headers,
// body and answer (the library's timeouts are per read and write). A
// connection over a cap is answered 503 and closed at once, so it holds a
// thread for no time. Each connection is served as the library does it,
// a keep-alive loop of its requests.
class GuardedServer : public httplib::Server {
public:
    ConnectionTable connections{{max_connections_per_address, max_connections, max_requests_per_user},
                                [](int fd) { ::shutdown(fd, SHUT_RDWR); }};

private:
    bool process_and_close_socket(socket_t sock) override {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        char host[NI_MAXHOST], port[NI_MAXSERV];
        if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
            getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, host, sizeof host, port, sizeof port,
                        NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
            ::close(sock);
            return false;
        }
        const std::uint64_t id =
            connections.admit(client_address_key(host), sock, ConnectionTable::Clock::now());
        if (id == 0) {
            static constexpr std::string_view busy =
                "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 2\r\nContent-Type: application/json\r\n"
                "Content-Length: 48\r\nConnection: close\r\n\r\n"
                "{\"error\":\"too many connections from one address\"}";
            [[maybe_unused]] const ssize_t sent = ::send(sock, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::shutdown(sock, SHUT_RDWR);
            ::close(sock);
            return false;
        }
        current_connection_id = id;
        const bool kept = serve(sock, host, std::atoi(port));
        current_connection_id = 0;
        connections.release(id);
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return kept;
    }

    bool serve(socket_t sock, const std::string& host, int port) {
        DeadlineSocket socket(sock, std::chrono::seconds(read_timeout_seconds),
                              std::chrono::seconds(write_timeout_seconds));
        DeadlineStream stream(socket, host, port);
        current_connection = &socket;
        expect_headers(std::chrono::seconds(0));
        bool ok = false;
        for (std::size_t left = keep_alive_requests; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
            if (!socket.readable_within(std::chrono::seconds(keep_alive_seconds))) break;
            bool closed = false;
            ok = process_request(stream, left == 1, closed, nullptr);
            if (!ok || closed) break;
        }
        current_connection = nullptr;
        return ok;
    }
};

}  // namespace

bool parse_web_listen(const std::string& text, std::string& host, int& port, std::string& error) {
    std::string port_text;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "WebListen " + text + ": not ADDRESS:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos || colon == 0 || text.find(':') != colon) {
            error = "WebListen " + text + ": not ADDRESS:PORT";
            return false;
        }
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
        error = "WebListen " + text + ": the port is not a number from 0 to 65535";
        return false;
    }
    in6_addr a6{};
    in_addr a4{};
    if (host != "localhost" && inet_pton(AF_INET, host.c_str(), &a4) != 1 &&
        inet_pton(AF_INET6, host.c_str(), &a6) != 1) {
        error = "WebListen " + text + ": the address is not an IP address";
        return false;
    }
    return true;
}

bool is_loopback_host(const std::string& host) {
    if (host == "localhost") return true;
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6{};
    return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

struct WebServer::Impl {
    WebSettings settings;
    ServiceLink& service;
    LiveEvents& live;
    GuardedServer server;
    std::thread thread;
    int bound_port = 0;
    std::map<std::string, WebAsset, std::less<>> assets;
    PngCache pngs;
    InboxIndex inbox{settings.state + "/received"};
    std::thread inbox_warmup;  // reads the inbox's records once at the start

    // Signed-in sessions by id, each with its user.
    using Session = WebSession;
    WebSessions sessions;
    FormTokens form_tokens;
    LoginBackoff backoff;

    std::mutex counts_mutex;
    std::map<std::string, std::pair<std::string, int>> page_counts;  // PDF path -> stamp, pages

    // Who made each preview: only they see its pages and send it. An entry
    // goes with its preview's folder.
    std::mutex previews_mutex;
    std::map<std::string, std::uint32_t> preview_owners;

    // Uploads under way (a fax's files, a preview's): two of one user's
    // and eight in all, each holding a server thread and its disk while
    // its body comes and kivod prepares it.
    UploadSlots upload_slots{2, 8};

    Impl(WebSettings s, ServiceLink& link, LiveEvents& events) : settings(std::move(s)), service(link), live(events) {
        for (const WebAsset& a : web_assets()) assets.emplace(std::string(a.name), a);
    }

    bool with_password() const { return !settings.password_hash.empty(); }

    // ---- sessions ----------------------------------------------------------

    // The value of cookie `name`, or empty.
    static std::string cookie(const httplib::Request& req, std::string_view name) {
        const std::string cookies = req.get_header_value("Cookie");
        for (std::size_t at = 0; at < cookies.size();) {
            while (at < cookies.size() && (cookies[at] == ' ' || cookies[at] == ';')) ++at;
            const std::size_t end = std::min(cookies.find(';', at), cookies.size());
            const std::string_view c = std::string_view(cookies).substr(at, end - at);
            if (c.size() > name.size() && c.substr(0, name.size()) == name && c[name.size()] == '=')
                return std::string(c.substr(name.size() + 1));
            at = end;
        }
        return {};
    }

    // The session cookie's value when it is one of ours in form.
    static std::string cookie_id(const httplib::Request& req) {
        const std::string id = cookie(req, session_cookie);
        return is_hex(id, 64) ? id : std::string();
    }

    std::optional<Session> session_of(const httplib::Request& req) { return session_by_id(cookie_id(req)); }

    std::optional<Session> session_by_id(const std::string& id) {
        return sessions.use(id, std::chrono::steady_clock::now());
    }

    static void set_cookie(httplib::Response& res, std::string_view name, const std::string& value) {
        res.set_header("Set-Cookie", std::string(name) + "=" + value + "; HttpOnly; SameSite=Strict; Path=/");
    }

    // The token of the forms before a login, for the nonce in the browser's
    // cookie; a browser without one is given one.
    std::string form_token(const httplib::Request& req, httplib::Response& res) {
        std::string nonce = cookie(req, form_cookie);
        if (!FormTokens::is_nonce(nonce)) {
            nonce = FormTokens::new_nonce();
            set_cookie(res, form_cookie, nonce);
        }
        return form_tokens.token_for(nonce);
    }

    bool form_token_valid(const httplib::Request& req, const std::string& token) const {
        return form_tokens.valid(cookie(req, form_cookie), token);
    }

    // On a loopback address the page answers only to its loopback names (a
    // page of another site whose name was made to point at 127.0.0.1 is
    // turned away), with a password too. On another address, which a
    // password guards, any name the owner gave it is taken.
    bool host_allowed(const httplib::Request& req) const {
        if (with_password() && !is_loopback_host(settings.host)) return true;
        const std::string host = req.get_header_value("Host");
        const std::string port = ":" + std::to_string(bound_port);
        for (const std::string& name :
             {std::string("127.0.0.1"), std::string("localhost"), std::string("[::1]"),
              settings.host.find(':') != std::string::npos ? "[" + settings.host + "]" : settings.host})
            if (host == name + port) return true;
        return false;
    }

    httplib::Server::HandlerResponse before_routing(const httplib::Request& req, httplib::Response& res) {
        using R = httplib::Server::HandlerResponse;
        // The headers are in: the body, if any, has a time for its length;
        // the handler itself has none.
        set_deadline(body_deadline(req));
        if (current_connection != nullptr) current_connection->set_read_limit(DeadlineSocket::unlimited);
        if (!host_allowed(req)) {
            reply_error(res, 403, "the page answers only to 127.0.0.1, localhost or [::1] with its port");
            return R::Handled;
        }
        // A program with an API key: the key alone decides, never a cookie.
        if (req.has_header("Authorization")) return by_api_key(req, res);
        const std::optional<Session> session = session_of(req);
        current_user = session ? std::optional<WebUser>(session->user) : std::nullopt;
        if (!server.connections.busy(current_connection_id, current_user ? web_user_key(*current_user) : "")) {
            res.set_header("Retry-After", "2");
            reply_error(res, 503, "too many of your requests are under way at once");
            return R::Handled;
        }
        switch (web_verdict(current_user ? &*current_user : nullptr, web_need(req.path))) {
        case WebVerdict::serve: break;
        case WebVerdict::sign_in_first:
            if (req.method == "GET" && req.path.rfind("/api/", 0) != 0 && req.path.rfind("/faxes/", 0) != 0) {
                res.status = 303;
                res.set_header("Location", "/login");
            } else {
                reply_error(res, 401, "sign in first: run kivoq web");
            }
            return R::Handled;
        case WebVerdict::forbidden: reply_error(res, 403, "only an admin sees this"); return R::Handled;
        }
        // The password form carries its own token; every other change needs
        // the session's.
        const bool token_ok = session && same_secret(req.get_header_value("X-CSRF-Token"), session->csrf);
        if (req.method == "POST" && req.path != "/login" && req.path != "/signin" && !token_ok) {
            reply_error(res, 403, "the request lacks the page's X-CSRF-Token");
            return R::Handled;
        }
        return R::Unhandled;
    }

    // A request that carries "Authorization: Bearer KEY": its user is the
    // key's owner, with their rights now, on the addresses the key's scope
    // opens. An unknown or revoked key, or a header of another form, is
    // refused alike; no form token is asked, as no browser sends the key
    // by itself.
    httplib::Server::HandlerResponse by_api_key(const httplib::Request& req, httplib::Response& res) {
        using R = httplib::Server::HandlerResponse;
        current_user.reset();
        const std::optional<std::string> key = req.get_header_value_count("Authorization") == 1
                                                   ? bearer_key(req.get_header_value("Authorization"))
                                                   : std::nullopt;
        const auto refuse = [&res](int status, const std::string& why) {
            if (status == 401) res.set_header("WWW-Authenticate", "Bearer");
            reply_error(res, status, why);
            return R::Handled;
        };
        if (!key) return refuse(401, "the API key is not valid");
        const std::optional<std::optional<KeyUser>> found = service.api_key(api_key_hash(*key));
        if (!found) return refuse(503, "kivod is stopping");
        if (!*found) return refuse(401, "the API key is not valid");
        const unsigned need = api_key_scope_for(req.method, req.path);
        if (need == 0) return refuse(403, "an API key does not open this address");
        if (((*found)->scopes & need) == 0)
            return refuse(403, "the API key's scope does not include " + api_scopes_text(need));
        if (need == api_scope_faxes && !(*found)->user.admin)
            return refuse(403, "received faxes are shown to root and the group kivo only");
        current_user = (*found)->user;
        if (!server.connections.busy(current_connection_id, web_user_key(*current_user))) {
            res.set_header("Retry-After", "2");
            return refuse(503, "too many of your requests are under way at once");
        }
        return R::Unhandled;
    }

    static DeadlineSocket::Clock::time_point body_deadline(const httplib::Request& req) {
        std::size_t length = 0;
        if (req.has_header("Transfer-Encoding"))
            length = max_upload_bytes;
        else if (req.has_header("Content-Length")) {
            const std::string text = req.get_header_value("Content-Length");
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
            if (ec != std::errc() || end != text.data() + text.size()) length = max_upload_bytes;
            length = std::min(length, max_upload_bytes);
        }
        if (length == 0) return DeadlineSocket::none;
        return transfer_deadline(length);
    }

    // ---- pages -------------------------------------------------------------

    void index(const httplib::Request& req, httplib::Response& res) {
        const std::optional<Session> session = session_of(req);
        if (!session) return reply_error(res, 401, "sign in first: run kivoq web");
        const auto it = assets.find("index.html");
        if (it == assets.end()) return reply_error(res, 404, "no page");
        std::string page = replaced(std::string(it->second.data), "{{csrf_token}}", session->csrf);
        page = replaced(page, "{{user_name}}", html_text(control_escaped(session->user.name)));
        page = replaced(page, "{{user_admin}}", session->user.admin ? "yes" : "no");
        res.set_header("Cache-Control", "no-store");
        res.set_content(page, "text/html; charset=utf-8");
    }

    // The sign-in page, with `message` (HTML) above it.
    void signin_form(const httplib::Request& req, httplib::Response& res, const std::string& message) {
        const std::string form = with_password() ? replaced(password_form, "{{csrf_token}}", form_token(req, res)) : "";
        res.set_header("Cache-Control", "no-store");
        res.set_content(replaced(replaced(signin_page, "{{message}}", message), "{{form}}", form),
                        "text/html; charset=utf-8");
    }

    // A session for `user` in place of the browser's old one, and the page.
    // A sign-in posted from the page `kivoq web` wrote (a file, another
    // origin) goes on by a refresh from this page rather than a redirect:
    // a redirect would still count as coming from the file, and the
    // browser would not send the strict session cookie with it.
    void sign_in(const httplib::Request& req, httplib::Response& res, const WebUser& user, bool by_refresh = false) {
        sessions.close(cookie_id(req));
        const std::optional<std::string> id = sessions.open(user, std::chrono::steady_clock::now());
        if (!id) {
            res.status = 503;
            signin_form(req, res,
                        "<p>The page keeps no more sessions just now (every one is in use): try again later.</p>");
            return;
        }
        set_cookie(res, session_cookie, *id);
        if (by_refresh) {
            res.set_header("Cache-Control", "no-store");
            res.set_content(signed_in_page, "text/html; charset=utf-8");
            return;
        }
        res.status = 303;
        res.set_header("Location", "/");
    }

    // POST /signin with t=TOKEN: the token of the page `kivoq web` wrote,
    // redeemed by kivod for the user it was made for. A token is taken
    // from a form's body only, never from the address, so it is in no
    // browser history or command line.
    void signin(const httplib::Request& req, httplib::Response& res) {
        const std::string token = req.get_param_value("t");
        const bool in_address = req.target.find('?') != std::string::npos;
        std::optional<std::optional<WebUser>> user;
        if (is_hex(token, 64) && !in_address) {
            user = service.signin(token);
            if (!user) return reply_error(res, 503, "kivod is stopping");
        }
        if (!user || !*user) {
            res.status = 403;
            return signin_form(req, res,
                               "<p>This sign-in is not valid: each works once, for ten minutes. Run "
                               "<code>kivoq web</code> again.</p>");
        }
        sign_in(req, res, **user, true);
    }

    void login(const httplib::Request& req, httplib::Response& res) {
        if (!with_password()) return signin_form(req, res, "");
        if (!form_token_valid(req, req.get_param_value("csrf"))) {
            reply_error(res, 403, "the login form is out of date: load it again");
            return;
        }
        // Guesses from one address are slowed down, and answered at once
        // while the address waits, before the password is looked at.
        const std::string client = client_address_key(req.remote_addr);
        const long wait = backoff.attempt(client, LoginBackoff::Clock::now());
        if (wait > 0) {
            res.status = 429;
            res.set_header("Retry-After", std::to_string(wait));
            signin_form(req, res,
                        "<p>Too many wrong passwords: try again in " + std::to_string(wait) + " seconds.</p>");
            return;
        }
        if (!check_password(req.get_param_value("password"), settings.password_hash)) {
            res.status = 401;
            signin_form(req, res, "<p>The password is wrong.</p>");
            return;
        }
        backoff.succeeded(client);
        // The password is the owner's: an admin session, acting as kivod's user.
        sign_in(req, res, WebUser{static_cast<std::uint32_t>(geteuid()), "admin", true, true});
    }

    // Ends the session server-side (the token was checked before routing).
    void logout(const httplib::Request& req, httplib::Response& res) {
        sessions.close(cookie_id(req));
        res.set_header("Set-Cookie", std::string(session_cookie) + "=; Max-Age=0; HttpOnly; SameSite=Strict; Path=/");
        reply_json(res, 200, json{{"logged_out", true}});
    }

    // A file of the page. The script and the stylesheet are named by their
    // content's hash, so a browser keeps them for good; they and the other
    // files are sent compressed as built when the browser takes gzip. The
    // bytes are sent as they are (a sized provider), never compressed again.
    void asset(const httplib::Request& req, httplib::Response& res) {
        const auto it = assets.find(req.matches[1].str());
        if (it == assets.end() || it->first == "index.html") return reply_error(res, 404, "not found");
        const WebAsset& a = it->second;
        res.set_header("Cache-Control", a.immutable ? "public, max-age=31536000, immutable" : "no-cache");
        std::string_view body = a.data;
        if (!a.gzip.empty()) {
            res.set_header("Vary", "Accept-Encoding");
            if (accepts_gzip(req.get_header_value("Accept-Encoding"))) {
                res.set_header("Content-Encoding", "gzip");
                body = a.gzip;
            }
        }
        res.set_content_provider(body.size(), content_type_of(it->first),
                                 [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     return sink.write(body.data() + offset, length);
                                 });
    }

    // ---- received faxes -------------------------------------------------------

    std::string received_dir() const { return settings.state + "/received"; }

    // The PDF of a fax record: a plain file name in its folder.
    std::string pdf_path(const ReceivedFax& f) const {
        if (f.pdf.empty() || f.pdf[0] == '.' || f.pdf.find('/') != std::string::npos) return {};
        return received_dir() + "/" + f.folder + "/" + f.pdf;
    }

    int page_count(const std::string& pdf) {
        std::string stamp;
        if (!file_stamp(pdf, stamp)) return -1;
        {
            std::lock_guard<std::mutex> hold(counts_mutex);
            const auto it = page_counts.find(pdf);
            if (it != page_counts.end() && it->second.first == stamp) return it->second.second;
        }
        std::string error;
        const int n = pdf_page_count(pdf, error);
        std::lock_guard<std::mutex> hold(counts_mutex);
        page_counts[pdf] = {stamp, n};
        return n;
    }

    // GET /api/faxes?offset=&limit=&q=: a page of the inbox (50 faxes
    // unless asked for up to 100), newest first, with the number that match.
    void faxes(const httplib::Request& req, httplib::Response& res) {
        const auto param = [&req](const char* name, std::string& value) {
            if (!req.has_param(name)) return static_cast<const std::string*>(nullptr);
            value = req.get_param_value(name);
            return static_cast<const std::string*>(&value);
        };
        std::string offset, limit, q, error;
        InboxQuery query;
        if (!read_inbox_query(param("offset", offset), param("limit", limit), param("q", q), query, error))
            return reply_error(res, 400, error);
        const InboxPage found = inbox.page(query);
        json list = json::array();
        for (const ReceivedFax& f : found.faxes) {
            const std::string pdf = pdf_path(f);
            const int pages = pdf.empty() ? -1 : page_count(pdf);
            json urls = json::array();
            for (int n = 1; n <= pages; ++n)
                urls.push_back("/faxes/" + f.folder + "/pages/" + std::to_string(n) + ".png");
            list.push_back(json{{"id", f.folder},
                                {"time", control_escaped(f.time)},
                                {"remote_id", control_escaped(f.remote_id)},
                                {"caller", control_escaped(f.caller)},
                                {"called", control_escaped(f.called)},
                                {"pages", pages >= 0 ? pages : f.pages},
                                {"refused", f.refused},
                                {"status", control_escaped(f.status)},
                                {"reason", control_escaped(f.reason)},
                                {"pdf", pages >= 0 ? json("/faxes/" + f.folder + "/fax.pdf") : json(nullptr)},
                                {"page_urls", urls}});
        }
        reply_json(res, 200,
                   json{{"faxes", list}, {"total", found.total}, {"offset", query.offset}, {"limit", query.limit}});
    }

    // POST /api/faxes/ID/delete: kivod removes the fax (the kivo group's).
    void delete_fax(const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1].str();
        if (!is_call_folder_name(id)) return reply_error(res, 404, "no such fax");
        const std::optional<RemoveResult> r = service.remove_fax(user(), id);
        if (!r) return reply_error(res, 503, "kivod is stopping");
        if (*r != RemoveResult::removed) return reply_error(res, 404, "no such fax");
        reply_json(res, 200, json{{"id", id}, {"deleted", true}});
    }

    std::optional<ReceivedFax> fax_of(const std::string& id) const {
        if (!is_call_folder_name(id)) return std::nullopt;
        std::optional<ReceivedFax> f = read_received_fax(received_dir() + "/" + id);
        if (f) f->folder = id;
        return f;
    }

    void fax_pdf(const httplib::Request& req, httplib::Response& res) {
        const std::optional<ReceivedFax> f = fax_of(req.matches[1].str());
        const std::string pdf = f ? pdf_path(*f) : std::string();
        std::ifstream in(pdf, std::ios::binary);
        if (pdf.empty() || !in) return reply_error(res, 404, "no such fax");
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        res.set_header("Content-Disposition", "inline; filename=\"fax-" + f->folder + ".pdf\"");
        res.set_header("Cache-Control", "private, max-age=86400");
        res.set_content(std::move(bytes), "application/pdf");
    }

    // ---- page pictures ----------------------------------------------------------

    // `?w=` from 100 to 1728 (the full page's 1000 without it); 0 when it
    // is no number.
    static int png_width(const httplib::Request& req) {
        if (!req.has_param("w")) return default_png_width;
        const std::string text = req.get_param_value("w");
        int w = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), w);
        if (ec != std::errc() || end != text.data() + text.size()) return 0;
        return std::clamp(w, min_png_width, max_png_width);
    }

    // Page `n` of a PDF (pdf) or a page file as a PNG, made once per file
    // version and width; `lpi` the page's resolution when known.
    void serve_png(const httplib::Request& req, httplib::Response& res, const std::string& path, bool pdf, int n,
                   double lpi, const char* cache_control) {
        const int width = png_width(req);
        if (width == 0) return reply_error(res, 400, "w must be a width in pixels");
        std::string stamp;
        if (!file_stamp(path, stamp)) return reply_error(res, 404, "no such page");
        const std::string key =
            path + "|" + stamp + "|" + std::to_string(n) + "|" + std::to_string(width) + "|" + std::to_string(lpi);
        const std::string etag = "\"" + hex64(fnv1a(fnv_start, key)) + "\"";
        res.set_header("Cache-Control", cache_control);
        res.set_header("ETag", etag);
        if (req.get_header_value("If-None-Match") == etag) {
            res.status = 304;
            return;
        }
        std::shared_ptr<const std::string> png = pngs.get(key);
        if (!png) {
            BitImage page;
            double file_lpi = 0;
            std::string error;
            const bool read = pdf ? read_pdf_page_bits(path, n, page, file_lpi, error)
                                  : read_page_file_bits(path, page, file_lpi, error);
            if (!read) return reply_error(res, 404, "the page can not be read: " + error);
            auto made = std::make_shared<std::string>(page_png(page, lpi > 0 ? lpi : file_lpi, width));
            if (made->empty()) return reply_error(res, 500, "the page could not be drawn");
            png = made;
            pngs.put(key, png);
        }
        res.set_content(*png, "image/png");
    }

    void fax_page(const httplib::Request& req, httplib::Response& res) {
        const std::optional<ReceivedFax> f = fax_of(req.matches[1].str());
        std::int64_t n = 0;
        const std::string pdf = f ? pdf_path(*f) : std::string();
        if (pdf.empty() || !parse_number(req.matches[2].str(), n) || n > page_count(pdf))
            return reply_error(res, 404, "no such page");
        serve_png(req, res, pdf, true, static_cast<int>(n), 0, "private, max-age=86400");
    }

    // ---- jobs ---------------------------------------------------------------------

    json job_json_web(const LiveJob& live) const {
        return job_api_json(live.job, settings.state, live.phase, live.line);
    }

    // The signed-in user (before_routing has let only signed-in requests
    // through to the handlers that ask).
    static const WebUser& user() { return *current_user; }

    // GET /api/jobs?offset=&limit=&q=: a page of the outbox (50 jobs unless
    // asked for up to 100), newest first, read as the inbox's query is,
    // with the number that match and the user's jobs still under way.
    void jobs(const httplib::Request& req, httplib::Response& res) {
        const auto param = [&req](const char* name, std::string& value) {
            if (!req.has_param(name)) return static_cast<const std::string*>(nullptr);
            value = req.get_param_value(name);
            return static_cast<const std::string*>(&value);
        };
        std::string offset, limit, q, error;
        InboxQuery asked;
        if (!read_inbox_query(param("offset", offset), param("limit", limit), param("q", q), asked, error))
            return reply_error(res, 400, error);
        JobQuery query;
        query.offset = asked.offset;
        query.limit = std::min(asked.limit, max_job_page);
        query.search = asked.q;
        const std::optional<LiveJobPage> page = service.job_page(user(), query);
        if (!page) return reply_error(res, 503, "kivod is stopping");
        json list = json::array();
        for (const LiveJob& j : page->jobs) list.push_back(job_json_web(j));
        reply_json(res, 200,
                   json{{"jobs", list},
                        {"total", page->total},
                        {"live", page->live},
                        {"offset", query.offset},
                        {"limit", query.limit}});
    }

    // GET /api/jobs/ID: one job, as in the list; another user's is not found.
    void job(const httplib::Request& req, httplib::Response& res) {
        std::int64_t id = 0;
        if (!parse_number(req.matches[1].str(), id)) return reply_error(res, 404, "no such job");
        const std::optional<std::optional<Job>> job = service.job(user(), id);
        if (!job) return reply_error(res, 503, "kivod is stopping");
        if (!*job) return reply_error(res, 404, "no such job");
        reply_json(res, 200, json{{"job", job_json_web(LiveJob{**job, {}, {}})}});
    }

    void job_page(const httplib::Request& req, httplib::Response& res) {
        std::int64_t id = 0, n = 0;
        if (!parse_number(req.matches[1].str(), id) || !parse_number(req.matches[2].str(), n))
            return reply_error(res, 404, "no such page");
        const std::optional<std::optional<Job>> job = service.job(user(), id);
        if (!job) return reply_error(res, 503, "kivod is stopping");
        if (!*job || n > (*job)->pages) return reply_error(res, 404, "no such page");
        const double lpi = (*job)->fine ? nominal_fine_lines_per_inch : nominal_standard_lines_per_inch;
        serve_png(req, res, settings.state + "/jobs/" + std::to_string(id) + "/" + job_page_name(static_cast<int>(n)),
                  false, 1, lpi, "private, max-age=86400");
    }

    // The job's proof of sending, to its owner (or an admin) only: another
    // user's job is not found, as with its pages.
    void job_proof(const httplib::Request& req, httplib::Response& res) {
        std::int64_t id = 0;
        if (!parse_number(req.matches[1].str(), id)) return reply_error(res, 404, "no such proof");
        const std::optional<std::optional<Job>> job = service.job(user(), id);
        if (!job) return reply_error(res, 503, "kivod is stopping");
        std::ifstream in(*job ? proof_path(job_folder(settings.state, id)) : std::string(), std::ios::binary);
        if (!*job || !in) return reply_error(res, 404, "no such proof");
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        res.set_header("Content-Disposition", "inline; filename=\"fax-" + std::to_string(id) + "-proof.pdf\"");
        res.set_header("Cache-Control", "private, no-cache");
        res.set_content(std::move(bytes), "application/pdf");
    }

    // Reads the posted form: its fields into `form`, its files into the
    // form's folder as their bytes arrive (upload_form.h). False with the
    // answer given.
    static bool read_form(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                          UploadForm& form) {
        bool ok = true;
        if (req.is_multipart_form_data()) {
            ok = reader([&](const httplib::MultipartFormData& part) { return form.part(part.name, part.filename); },
                        [&](const char* data, std::size_t length) { return form.data(data, length); }) &&
                 form.finish();
        } else {
            // Fields alone, URL-encoded: small, read whole.
            std::string body;
            ok = reader([&](const char* data, std::size_t length) {
                if (length > max_plain_form_bytes - body.size()) return false;
                body.append(data, length);
                return true;
            });
            httplib::Params params;
            if (ok) httplib::detail::parse_query_text(body, params);
            for (auto it = params.begin(); ok && it != params.end(); ++it) ok = form.field_value(it->first, it->second);
        }
        // Fields in the address too, after those of the body.
        for (auto it = req.params.begin(); ok && it != req.params.end(); ++it)
            ok = form.field_value(it->first, it->second);
        if (ok) return true;
        res.set_header("Connection", "close");
        if (form.status() != 0) {
            reply_error(res, form.status(), form.error());
        } else if (res.status == 413) {
            reply_error(res, 413, upload_limit_text);
        } else {
            reply_error(res, 400, "the form could not be read");
        }
        return false;
    }

    static UploadLimits upload_limits() {
        UploadLimits limits;
        limits.bytes = max_upload_bytes;
        limits.files = max_job_files;
        return limits;
    }

    static std::string field(const httplib::Request& req, const std::string& name) {
        if (req.has_file(name)) return req.get_file_value(name).content;
        return req.get_param_value(name);
    }
    static std::function<std::string(const char*)> form_fields(const UploadForm& form) {
        return [&form](const char* name) { return form.field(name); };
    }

    void answer_prepared(httplib::Response& res, const std::optional<Prepared>& p) {
        if (!p) return reply_error(res, 503, "kivod is stopping");
        if (p->pages <= 0) return reply_error(res, 400, p->error);
        reply_json(res, 201, json{{"id", p->job}, {"pages", p->pages}});
    }

    // The form's resolution: "auto" (or none), "standard" or "fine".
    static bool form_resolution(const UploadForm& form, Resolution& resolution) {
        const std::string word = form.field("resolution");
        resolution = Resolution::automatic;
        return word.empty() || resolution_from_name(word, resolution);
    }

    // An upload holds one of its user's upload slots while its body comes
    // and kivod prepares it; the slot goes back when the answer is made.
    class UploadSlot {
    public:
        UploadSlot(UploadSlots& slots, std::uint32_t user) : slots_(slots), user_(user) {}
        ~UploadSlot() {
            if (taken_) slots_.give(user_);
        }
        bool take(httplib::Response& res) {
            std::string refusal;
            taken_ = slots_.take(user_, refusal);
            if (!taken_) {
                res.set_header("Connection", "close");
                reply_error(res, 429, refusal);
            }
            return taken_;
        }

    private:
        UploadSlots& slots_;
        std::uint32_t user_;
        bool taken_ = false;
    };

    // A folder of the web page's removed when the handler ends, unless kept.
    struct RemovedFolder {
        std::string path;
        ~RemovedFolder() {
            std::error_code ec;
            if (!path.empty()) std::filesystem::remove_all(path, ec);
        }
    };

    void submit(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        UploadSlot slot(upload_slots, user().uid);
        if (!slot.take(res)) return;
        const std::string upload = random_hex(16);
        // Left only when it never became the job's.
        RemovedFolder folder{uploads_dir() + "/" + upload};
        UploadForm form(folder.path, upload_limits());
        const bool read = read_form(req, res, reader, form);
        // The body is in: the answer has no deadline.
        set_deadline(DeadlineSocket::none);
        if (!read) return;
        const std::string number = form.field("number");
        // A number, or the name of an address book entry that kivod finds.
        if (number.empty() || number.size() > max_book_text_bytes ||
            (!is_dial_string(number) && !book_name_error(number).empty()))
            return reply_error(res, 400, bad_number_message());
        Resolution resolution{};
        if (!form_resolution(form, resolution)) return reply_error(res, 400, bad_resolution_message);
        FormSchedule schedule;
        if (std::string why; !schedule_from_form(form.field("at"), form.field("priority"), schedule, why))
            return reply_error(res, 400, why);
        CoverOptions cover;
        if (std::string error; !read_cover_form(form_fields(form), cover, error)) return reply_error(res, 400, error);
        // The page's own id of this send: the same id sent again (its answer
        // was lost) is answered with the job it made.
        const std::string submission = form.field("submission");
        if (!submission.empty() && !valid_submission_id(submission))
            return reply_error(res, 400, "submission: not 32 hex digits");
        // Where the job's end is posted, signed with the user's own secret.
        const std::string webhook = form.field("webhook");
        WebhookUrl webhook_url;
        if (std::string why; !webhook.empty() && !parse_webhook_url(webhook, webhook_url, why))
            return reply_error(res, 400, "webhook: " + why);
        const std::string preview = form.field("preview");
        if (!preview.empty()) {
            if (!is_preview_id(preview) || !own_preview(preview) ||
                !std::filesystem::is_directory(previews_dir() + "/" + preview))
                return reply_error(res, 404, "no such preview (a preview lasts 15 minutes)");
            const std::optional<Prepared> p =
                service.submit(user(), preview, {}, number, true, resolution, schedule, cover, submission, webhook);
            if (p && p->pages > 0) forget_preview(preview);
            return answer_prepared(res, p);
        }
        if (form.names().empty()) return reply_error(res, 400, "choose one or more files");
        const std::optional<Prepared> p =
            service.submit(user(), upload, form.names(), number, false, resolution, schedule, cover, submission, webhook);
        answer_prepared(res, p);
    }

    // ---- previews -------------------------------------------------------------------

    std::string uploads_dir() const { return uploads_folder(settings.state); }
    std::string previews_dir() const { return previews_folder(settings.state); }

    // Previews older than their lifetime removed, with their owners.
    void sweep_previews() {
        std::error_code ec;
        const auto now = std::filesystem::file_time_type::clock::now();
        for (const auto& e : std::filesystem::directory_iterator(previews_dir(), ec)) {
            std::error_code e2;
            const auto changed = std::filesystem::last_write_time(e.path(), e2);
            if (!e2 && now - changed > preview_lifetime) std::filesystem::remove_all(e.path(), e2);
        }
        std::lock_guard<std::mutex> hold(previews_mutex);
        for (auto it = preview_owners.begin(); it != preview_owners.end();)
            it = std::filesystem::exists(previews_dir() + "/" + it->first, ec) ? std::next(it)
                                                                               : preview_owners.erase(it);
    }

    bool own_preview(const std::string& id) {
        std::lock_guard<std::mutex> hold(previews_mutex);
        const auto it = preview_owners.find(id);
        return it != preview_owners.end() && it->second == user().uid;
    }

    void forget_preview(const std::string& id) {
        std::lock_guard<std::mutex> hold(previews_mutex);
        preview_owners.erase(id);
    }

    void make_preview(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        sweep_previews();
        UploadSlot slot(upload_slots, user().uid);
        if (!slot.take(res)) return;
        const std::string id = "p" + random_hex(16);
        RemovedFolder folder{previews_dir() + "/" + id};
        UploadForm form(folder.path, upload_limits());
        const bool read = read_form(req, res, reader, form);
        set_deadline(DeadlineSocket::none);
        if (!read) return;
        Resolution resolution{};
        if (!form_resolution(form, resolution)) return reply_error(res, 400, bad_resolution_message);
        CoverOptions cover;
        if (std::string error; !read_cover_form(form_fields(form), cover, error)) return reply_error(res, 400, error);
        if (form.names().empty()) return reply_error(res, 400, "choose one or more files");
        const WebUser asker = user();
        // A browser that goes away meanwhile has its preparation stopped.
        const int fd = current_connection != nullptr ? current_connection->fd() : -1;
        const auto gone = [fd] {
            pollfd p{fd, POLLRDHUP, 0};
            return fd >= 0 && poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        };
        const std::optional<Prepared> p =
            service.preview(id, form.names(), resolution, cover, &asker, form.field("number"), gone);
        if (!p || p->pages <= 0) return reply_error(res, p ? 400 : 503, p ? p->error : "kivod is stopping");
        folder.path.clear();  // the preview's, kept for its lifetime
        {
            std::lock_guard<std::mutex> hold(previews_mutex);
            preview_owners[id] = user().uid;
        }
        json urls = json::array();
        for (int n = 1; n <= p->pages; ++n)
            urls.push_back("/api/previews/" + id + "/pages/" + std::to_string(n) + ".png");
        reply_json(res, 201, json{{"id", id}, {"pages", p->pages}, {"page_urls", urls}});
    }

    void preview_page(const httplib::Request& req, httplib::Response& res) {
        sweep_previews();
        const std::string id = req.matches[1].str();
        std::int64_t n = 0;
        const std::string folder = previews_dir() + "/" + id;
        if (!is_preview_id(id) || !own_preview(id) || !parse_number(req.matches[2].str(), n) ||
            n > count_prepared_pages(folder))
            return reply_error(res, 404, "no such page (a preview lasts 15 minutes)");
        // Shown at the resolution the preparation chose for them.
        serve_png(req, res, folder + "/" + job_page_name(static_cast<int>(n)), false, 1,
                  read_page_resolution_fine(folder) ? nominal_fine_lines_per_inch : nominal_standard_lines_per_inch,
                  "private, max-age=900");
    }

    // ---- the address book -------------------------------------------------------------

    static void book_reply(httplib::Response& res, const BookReply& r) { reply_json(res, r.status, r.body); }
    static BookField form(const httplib::Request& req) {
        return [&req](const char* name) { return field(req, name); };
    }

    // ---- cancel, retry ---------------------------------------------------------------

    void cancel(const httplib::Request& req, httplib::Response& res) {
        std::int64_t id = 0;
        if (!parse_number(req.matches[1].str(), id)) return reply_error(res, 404, "no such job");
        const std::optional<CancelResult> r = service.cancel(user(), id);
        if (!r) return reply_error(res, 503, "kivod is stopping");
        const std::string name = "job " + std::to_string(id);
        switch (*r) {
        case CancelResult::cancelled: return reply_json(res, 200, json{{"id", id}, {"state", "cancelled"}});
        case CancelResult::in_call:
            return reply_json(res, 202, json{{"id", id}, {"state", "sending"}, {"cancelling", true}});
        case CancelResult::ended: return reply_error(res, 409, name + " has already ended");
        case CancelResult::not_found: return reply_error(res, 404, "no " + name);
        }
    }

    void retry(const httplib::Request& req, httplib::Response& res) {
        std::int64_t id = 0;
        if (!parse_number(req.matches[1].str(), id)) return reply_error(res, 404, "no such job");
        const std::optional<RetryResult> r = service.retry(user(), id);
        if (!r) return reply_error(res, 503, "kivod is stopping");
        const std::string name = "job " + std::to_string(id);
        switch (*r) {
        case RetryResult::queued: return reply_json(res, 200, json{{"id", id}, {"state", "queued"}});
        case RetryResult::not_ended: return reply_error(res, 409, name + " has not ended");
        case RetryResult::delivered: return reply_error(res, 409, name + " was delivered");
        case RetryResult::not_found: return reply_error(res, 404, "no " + name);
        }
    }

    // An ended job's pages as a new job, to the form's number or the same.
    void resend(const httplib::Request& req, httplib::Response& res) {
        std::int64_t id = 0;
        if (!parse_number(req.matches[1].str(), id)) return reply_error(res, 404, "no such job");
        const std::string number = field(req, "number");
        if (std::string why; !resend_number_from_form(number, why)) return reply_error(res, 400, why);
        const auto r = service.resend(user(), id, number);
        if (!r) return reply_error(res, 503, "kivod is stopping");
        if (r->first == 0) return reply_error(res, r->second == "no job " + std::to_string(id) ? 404 : 409, r->second);
        reply_json(res, 201, json{{"id", r->first}, {"from", id}});
    }

    // POST /api/jobs/N/delete: an ended job and its pages removed by kivod.
    void delete_job(const httplib::Request& req, httplib::Response& res) {
        std::int64_t id = 0;
        if (!parse_number(req.matches[1].str(), id)) return reply_error(res, 404, "no such job");
        const std::optional<RemoveResult> r = service.remove_job(user(), id);
        if (!r) return reply_error(res, 503, "kivod is stopping");
        const std::string name = "job " + std::to_string(id);
        switch (*r) {
        case RemoveResult::removed: return reply_json(res, 200, json{{"id", id}, {"deleted", true}});
        case RemoveResult::not_ended: return reply_error(res, 409, name + " has not ended: cancel it first");
        case RemoveResult::not_found: return reply_error(res, 404, "no " + name);
        }
    }

    // ---- the call log, the state ----------------------------------------------------------

    // A log line in printable form with the tabs between its fields kept as
    // tabs (JSON carries them as \t), so the page can tell the fields apart;
    // the log itself writes a tab inside a value as \x09.
    static std::string printable_fields(const std::string& line) {
        std::string out;
        std::size_t from = 0;
        for (;;) {
            const std::size_t tab = line.find('\t', from);
            out += control_escaped(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
            if (tab == std::string::npos) return out;
            out += '\t';
            from = tab + 1;
        }
    }

    // GET /api/log?offset=&limit=: the log's lines newest first, 100 at
    // most (and unless asked for fewer), with how many there are.
    void log(const httplib::Request& req, httplib::Response& res) {
        const auto param = [&req](const char* name, std::string& value) {
            if (!req.has_param(name)) return static_cast<const std::string*>(nullptr);
            value = req.get_param_value(name);
            return static_cast<const std::string*>(&value);
        };
        std::string offset, limit, error;
        InboxQuery query;
        if (!read_inbox_query(param("offset", offset), param("limit", limit), nullptr, query, error))
            return reply_error(res, 400, error);
        if (!req.has_param("limit")) query.limit = inbox_max_limit;
        // The end of the log: its last 4 MB at most.
        std::string text;
        if (std::FILE* f = std::fopen(settings.log_path.c_str(), "rb")) {
            std::fseek(f, 0, SEEK_END);
            const long size = std::ftell(f);
            const long from = std::max(0L, size - 4L * 1024 * 1024);
            std::fseek(f, from, SEEK_SET);
            text.resize(static_cast<std::size_t>(size - from));
            text.resize(std::fread(text.data(), 1, text.size(), f));
            std::fclose(f);
            if (from > 0) text.erase(0, text.find('\n') + 1);
        }
        json lines = json::array();
        std::size_t end = text.size(), total = 0;
        while (end > 0) {
            if (text[end - 1] == '\n') --end;
            const std::size_t nl = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
            const std::size_t from = nl == std::string::npos ? 0 : nl + 1;
            std::string_view line(text.data() + from, end - from);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!line.empty() && total++ >= query.offset && lines.size() < query.limit)
                lines.push_back(printable_fields(std::string(line)));
            end = from;
        }
        reply_json(res, 200, json{{"lines", lines}, {"total", total}, {"offset", query.offset}, {"limit", query.limit}});
    }

    // The page's event stream: the lines' status and marks that the jobs
    // (and for an admin the received faxes) changed, as kivod pushes them.
    void events(const httplib::Request& req, httplib::Response& res) {
        const WebUser who = user();
        const std::string key = web_user_key(who);
        if (!live.admit(key)) {
            res.set_header("Retry-After", "5");
            return reply_error(res, 503, "too many event streams open; the page tries again");
        }
        const std::string session = cookie_id(req);
        res.set_header("Cache-Control", "no-store");
        auto sent = std::make_shared<std::optional<LiveState>>();
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, who, session, sent](std::size_t, httplib::DataSink& sink) {
                // A stream lasts as long as its session, and an open page
                // keeps its session in use as its requests did.
                if (!session_by_id(session)) return false;
                std::string text;
                if (!*sent) {
                    *sent = live.now();
                    text = "retry: " + std::to_string(stream_retry_ms) + "\n\n" + live_events_start(**sent, who);
                } else {
                    LiveState now = live.wait(**sent, stream_heartbeat);
                    if (now.closed) return false;
                    text = live_events_text(**sent, now, who);
                    if (text.empty()) text = ": nothing new\n\n";
                    *sent = std::move(now);
                }
                set_deadline(DeadlineSocket::Clock::now() + stream_write_time);
                return sink.write(text.data(), text.size());
            },
            [this, key](bool) { live.release(key); });
    }

    // Marks of what changed: the user's jobs, and for an admin the received
    // faxes and the call log.
    void state(httplib::Response& res) {
        sweep_previews();
        const std::optional<std::vector<LiveJob>> all = service.jobs(user());
        if (!all) return reply_error(res, 503, "kivod is stopping");
        std::uint64_t jobs = fnv_start;
        for (const LiveJob& j : *all)
            jobs = fnv1a(jobs, job_json_web(j).dump(-1, ' ', false, json::error_handler_t::replace));
        if (!user().admin) return reply_json(res, 200, json{{"jobs", hex64(jobs)}});
        std::uint64_t faxes = fnv_start;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(received_dir(), ec)) {
            const std::string name = e.path().filename().string();
            std::string stamp;
            if (is_call_folder_name(name) && file_stamp(e.path().string() + "/" + received_fax_file, stamp))
                faxes = fnv1a(faxes, name + "=" + stamp + ";");
        }
        std::string log_stamp;
        if (!file_stamp(settings.log_path, log_stamp)) log_stamp = "none";
        reply_json(res, 200, json{{"faxes", hex64(faxes)}, {"jobs", hex64(jobs)}, {"log", log_stamp}});
    }

    void routes() {
        server.set_default_headers({{"Content-Security-Policy", content_security_policy},
                                    {"X-Content-Type-Options", "nosniff"},
                                    {"Referrer-Policy", "no-referrer"},
                                    {"X-Frame-Options", "DENY"}});
        server.set_payload_max_length(max_upload_bytes + 1024 * 1024);
        // Answers go out when written, not held back for the client's ack.
        server.set_tcp_nodelay(true);
        // A thread per open connection: a browser keeps six open to a page,
        // and a tab or two more must not wait for them to close.
        server.new_task_queue = [] { return new httplib::ThreadPool(web_threads); };
        server.set_pre_routing_handler([this](const auto& req, auto& res) { return before_routing(req, res); });
        // The answer is made: it has a time for its length to be written.
        server.set_post_routing_handler(
            [](const httplib::Request&, httplib::Response& res) { set_deadline(transfer_deadline(res.body.size())); });
        // After each answer the next request's headers have their time.
        server.set_logger([this](const httplib::Request&, const httplib::Response&) {
            server.connections.waiting(current_connection_id, ConnectionTable::Clock::now());
            expect_headers(std::chrono::seconds(keep_alive_seconds));
        });
        server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) return;
            if (res.status == 413) return reply_error(res, 413, upload_limit_text);
            const int status = res.status;
            reply_error(res, status, status == 404 ? "not found" : "bad request");
        });
        server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            reply_error(res, 500, "the request could not be answered");
        });
        using Req = const httplib::Request&;
        using Res = httplib::Response&;
        // A post's body is in when its handler runs: the answer has no deadline.
        const auto post = [this](const char* pattern, httplib::Server::Handler handler) {
            server.Post(pattern, [handler](Req req, Res res) {
                set_deadline(DeadlineSocket::none);
                handler(req, res);
            });
        };
        server.Get("/", [this](Req req, Res res) { index(req, res); });
        post("/logout", [this](Req req, Res res) { logout(req, res); });
        server.Get("/login", [this](Req req, Res res) { signin_form(req, res, ""); });
        server.Get("/signin", [this](Req req, Res res) { signin_form(req, res, ""); });
        post("/signin", [this](Req req, Res res) { signin(req, res); });
        post("/login", [this](Req req, Res res) { login(req, res); });
        server.Get("/api/faxes", [this](Req req, Res res) { faxes(req, res); });
        post(R"(/api/faxes/([0-9_-]{1,64})/delete)", [this](Req req, Res res) { delete_fax(req, res); });
        server.Get(R"(/faxes/([0-9_-]+)/fax\.pdf)", [this](Req req, Res res) { fax_pdf(req, res); });
        server.Get(R"(/faxes/([0-9_-]+)/pages/([0-9]{1,6})\.png)", [this](Req req, Res res) { fax_page(req, res); });
        server.Get("/api/jobs", [this](Req req, Res res) { jobs(req, res); });
        // A form with files: read by its handler as it comes (upload_form.h).
        server.Post("/api/jobs", [this](Req req, Res res, const httplib::ContentReader& reader) {
            submit(req, res, reader);
        });
        server.Get(R"(/api/jobs/([0-9]{1,18}))", [this](Req req, Res res) { job(req, res); });
        server.Get(R"(/api/jobs/([0-9]{1,18})/pages/([0-9]{1,6})\.png)",
                   [this](Req req, Res res) { job_page(req, res); });
        server.Get(R"(/api/jobs/([0-9]{1,18})/proof\.pdf)", [this](Req req, Res res) { job_proof(req, res); });
        post(R"(/api/jobs/([0-9]{1,18})/cancel)", [this](Req req, Res res) { cancel(req, res); });
        post(R"(/api/jobs/([0-9]{1,18})/retry)", [this](Req req, Res res) { retry(req, res); });
        post(R"(/api/jobs/([0-9]{1,18})/resend)", [this](Req req, Res res) { resend(req, res); });
        post(R"(/api/jobs/([0-9]{1,18})/delete)", [this](Req req, Res res) { delete_job(req, res); });
        server.Post("/api/previews", [this](Req req, Res res, const httplib::ContentReader& reader) {
            make_preview(req, res, reader);
        });
        server.Get("/api/book", [this](Req req, Res res) {
            std::string offset, limit;
            const auto param = [&req](const char* name, std::string& value) {
                if (!req.has_param(name)) return static_cast<const std::string*>(nullptr);
                value = req.get_param_value(name);
                return static_cast<const std::string*>(&value);
            };
            book_reply(res, book_list_reply(service, user(), param("offset", offset), param("limit", limit)));
        });
        post("/api/book",
             [this](Req req, Res res) { book_reply(res, book_change_reply(service, user(), true, form(req))); });
        post("/api/book/remove",
             [this](Req req, Res res) { book_reply(res, book_change_reply(service, user(), false, form(req))); });
        server.Get(R"(/api/previews/(p[0-9a-f]{32})/pages/([0-9]{1,6})\.png)",
                   [this](Req req, Res res) { preview_page(req, res); });
        server.Get("/api/log", [this](Req req, Res res) { log(req, res); });
        server.Get("/api/state", [this](Req, Res res) { state(res); });
        server.Get("/api/events", [this](Req req, Res res) { events(req, res); });
        server.Get(R"(/([A-Za-z0-9][A-Za-z0-9._-]*))", [this](Req req, Res res) { asset(req, res); });
    }
};

WebServer::WebServer(WebSettings settings, ServiceLink& service, LiveEvents& live)
    : impl_(std::make_unique<Impl>(std::move(settings), service, live)) {}

WebServer::~WebServer() { stop(); }

bool WebServer::bind(std::string& error) {
    Impl& w = *impl_;
    std::error_code ec;
    // Uploads and previews of an earlier run are of no use now.
    for (const std::string& folder : {w.uploads_dir(), w.previews_dir()}) {
        std::filesystem::remove_all(folder, ec);
        std::filesystem::create_directories(folder, ec);
    }
    w.routes();
    // Reuse of the address after a restart, but not the port shared with
    // a second server (the library's default on Linux), which would take
    // half of the page's requests.
    w.server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    if (w.settings.port == 0) {
        w.bound_port = w.server.bind_to_any_port(w.settings.host);
    } else if (w.server.bind_to_port(w.settings.host, w.settings.port)) {
        w.bound_port = w.settings.port;
    } else {
        w.bound_port = -1;
    }
    if (w.bound_port <= 0) {
        error = "the web page can not listen on " + w.settings.host + " port " + std::to_string(w.settings.port) +
                ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void WebServer::serve() {
    Impl& w = *impl_;
    w.thread = std::thread([&w] { w.server.listen_after_bind(); });
    // The first load of the inbox need not wait for thousands of records
    // to be read: they are read while the page is not yet asked for.
    w.inbox_warmup = std::thread([&w] { w.inbox.page(InboxQuery{0, 1, ""}); });
}

int WebServer::port() const { return impl_->bound_port; }

void WebServer::stop() {
    if (!impl_->thread.joinable()) return;
    impl_->live.close();
    impl_->server.stop();
    impl_->thread.join();
    if (impl_->inbox_warmup.joinable()) impl_->inbox_warmup.join();
}

}  // namespace kivo

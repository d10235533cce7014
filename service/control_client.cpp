/*
 * Finds the control socket and makes one exchange on it: connect, write the request and each
 * document as frames, read a single answer frame, close. ask_daemon reports each way this can end
 * through AskResult, and keeps the errno only for a failed connection.
 */
#include "service/control_client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "service/protocol.h"
#include "service/state_folder.h"
#include "service/state_layout.h"

namespace kivo {

std::string control_socket_path() {
    const StateEnv env = state_env();
    const std::string own = user_state_folder(env);
    struct stat st {};
    // The user's own folder is chosen only when a socket file actually exists there; a missing or
    // non-socket file leaves the choice to client_state_folder.
    const bool own_socket = !own.empty() && stat(socket_path_in(own).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    return socket_path_in(client_state_folder(env, own_socket));
}

namespace {

int connect_socket(const std::string& path, int& error_number) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero, so a path of exactly its size is refused as
    // too long.
    if (path.size() >= sizeof addr.sun_path) {
        error_number = ENAMETOOLONG;
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error_number = errno;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error_number = errno;
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

Asked ask_daemon(const std::string& socket_path, const nlohmann::json& request,
                 const std::vector<std::string>& documents) {
    Asked asked;
    const int fd = connect_socket(socket_path, asked.connect_errno);
    if (fd < 0) return asked;
    // kivod going away while documents are written is told by the answer
    // that never comes, not by a signal that ends the client.
    std::signal(SIGPIPE, SIG_IGN);
    bool sent = write_frame(fd, request.dump());
    // After a failed write the remaining documents are skipped. `sent` is not looked at again: the
    // outcome rests on whether an answer frame arrives.
    for (const std::string& d : documents) sent = sent && write_frame(fd, d);
    const std::optional<std::string> answer = read_frame(fd);
    close(fd);
    if (!answer) {
        asked.result = AskResult::no_answer;
        return asked;
    }
    asked.reply = nlohmann::json::parse(*answer, nullptr, false);
    // A parse failure gives a discarded value, which is not an object and so counts as not
    // understood.
    asked.result = asked.reply.is_object() ? AskResult::answered : AskResult::not_understood;
    return asked;
}

}  // namespace kivo

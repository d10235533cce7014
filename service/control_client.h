// The client's side of kivod's control socket, shared by kivoq and the
// mail gateway: where the socket is, and one request with its documents
// sent and kivod's answer read back.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kivo {

// The socket a client uses: in KIVO_STATE, else in the user's own state
// folder when a kivod of theirs listens there, else in the system's.
std::string control_socket_path();

enum class AskResult {
    answered,        // `reply` holds kivod's answer (a JSON object)
    no_connection,   // nobody listens at the socket: `connect_errno` says why
    no_answer,       // kivod closed the connection without an answer
    not_understood,  // the answer is no JSON object
};

struct Asked {
    AskResult result = AskResult::no_connection;
    int connect_errno = 0;
    nlohmann::json reply;
};

// One request, then each document as a frame of its own, and the answer.
Asked ask_daemon(const std::string& socket_path, const nlohmann::json& request,
                 const std::vector<std::string>& documents = {});

}  // namespace kivo

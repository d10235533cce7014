// The control socket's requests: a client's frames read as what it asks
// (a submission's documents gathered after its request), handed to the
// one dispatch, and its answer written back as a frame. Whatever a client
// sent, only that client is answered with an error and closed.
#pragma once

#include <string>

#include "queue/store_alarm.h"
#include "service/control_socket.h"
#include "service/requests.h"

namespace kivo {

class SocketRequests {
public:
    SocketRequests(ControlSocket& socket, Requests& requests, StoreAlarm& store_alarm);

    // Takes one frame of `c`: a request, or a document of its submission.
    void take(Client& c, std::string payload);

private:
    void request(Client& c, const std::string& payload);
    void dispatch(Client& c, Asking asking);

    ControlSocket& socket_;
    Requests& requests_;
    StoreAlarm& store_alarm_;
};

// The answer's text on the socket.
std::string socket_answer(const Answered& answer);

}  // namespace kivo

// The control socket's requests: a client's frames read as what it asks
// (a submission's documents gathered after its request), handed to the
// one dispatch, and its answer written back as a frame. Whatever a client
// sent, only that client is answered with an error and closed.
#pragma once

#include <string>

#include "queue/store_alarm.h"
#include "service/control_socket.h"
#include "service/preparations.h"
#include "service/requests.h"

namespace kivo {

class SocketRequests {
public:
    // `state`: the state folder, whose incoming/ holds documents on their
    // way in.
    SocketRequests(ControlSocket& socket, Requests& requests, Preparations& preparations, StoreAlarm& store_alarm,
                   std::string state);

    // Takes one request frame of `c`.
    void take(Client& c, std::string payload);
    // The documents of `c`'s submission are whole.
    void documents(Client& c);

private:
    void request(Client& c, const std::string& payload);
    void dispatch(Client& c, Asking asking);

    ControlSocket& socket_;
    Requests& requests_;
    Preparations& preparations_;
    StoreAlarm& store_alarm_;
    std::string state_;
};

// The answer's text on the socket.
std::string socket_answer(const Answered& answer);

}  // namespace kivo

// kivosip-peer's command line: what to fax, whom to call, and how badly the
// network between the peer and the far end behaves.
#pragma once

#include <string>

namespace kivo::sippeer {

// How the peer takes to T.38.
enum class T38Mode {
    offer,   // the first INVITE offers T.38 only (calling)
    accept,  // a far end's T.38 offer, first or in a re-INVITE, is taken
    sw,      // the answerer re-INVITEs to T.38 once the call is up
    refuse,  // T.38 offers get 488; the fax goes as G.711 audio
};

struct PeerOptions {
    std::string server;    // host:port of the registrar and proxy
    std::string user;      // registered as, and the caller's user
    std::string password;  // for digest challenges; none when empty
    std::string listen = "127.0.0.1:0";
    std::string send_file;     // a TIFF to send, calling `to`
    std::string receive_file;  // the TIFF a received fax is written to
    std::string to;            // the number called
    bool ecm = false;
    T38Mode t38 = T38Mode::accept;
    double loss_percent = 0;   // as given
    double loss = 0;           // share of media datagrams dropped on sending, 0..1
    int burst = 1;             // datagrams dropped in a row at each loss
    int jitter_ms = 0;         // random extra delay of each sent datagram, 0..jitter_ms
    unsigned seed = 1;         // of the losses and the delays
    int bye_after_pages = -1;  // hang up in the page after this many; -1: never
    int timeout_s = 300;       // the whole run's limit
    int playout_ms = 60;       // G.711 held back against jitter
    int redundancy = 3;        // earlier UDPTL packets repeated in each datagram
    int verbosity = 0;         // -v: SIP and the fax engine's progress on stderr
    bool sending() const { return !send_file.empty(); }
};

// Reads argv into out; false with a one-line message in error (no program
// name) on an unknown, malformed or out-of-range option or a bad mix.
bool parse_peer_options(int argc, char** argv, PeerOptions& out, std::string& error);

extern const char peer_usage[];

}  // namespace kivo::sippeer

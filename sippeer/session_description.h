// Session descriptions (SDP) for a fax call: the offers and answers the
// peer sends, and what it reads from the far end's: the media lines in
// their order, each one's address and port, its formats and, for T.38, the
// far end's largest datagram.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kivo::sippeer {

// The longest description read; a fax call's is a few hundred bytes.
constexpr std::size_t max_sdp_bytes = 8192;

enum class MediaKind { audio, t38, other };

struct MediaLine {
    MediaKind kind = MediaKind::other;
    std::string name;        // the media name as given: audio, image ...
    std::string transport;   // RTP/AVP, udptl ...
    std::string formats;     // the rest of the m= line, as given
    std::string address;     // the connection address (its own, or the session's)
    int port = 0;            // 0: refused
    int audio_payload = -1;  // PCMA (8) or PCMU (0), the first offered of the two
    int max_datagram = 0;    // T38FaxMaxDatagram, 0 when not given
    int t38_version = 0;
};

struct SessionDescription {
    std::vector<MediaLine> media;
    // The first usable line of a kind (a port, an address, for audio a
    // G.711 format); nullptr when none.
    const MediaLine* usable(MediaKind kind) const;
};

// Reads a far end's description; false with the reason in error when it is
// too long, has a malformed media or connection line, or too many lines.
bool read_sdp(const std::string& text, SessionDescription& out, std::string& error);

// What the peer offers or answers with: one entry per media line.
struct LocalMedia {
    MediaKind kind = MediaKind::audio;
    int port = 0;  // 0: a refused line of the far end's offer
    // For a refused line: the far end's own name, transport and formats.
    std::string name, transport, formats;
    int audio_payload = 8;  // for audio: the one format answered, or -1 to offer PCMA and PCMU
};

std::string write_sdp(const std::string& address, unsigned version, const std::vector<LocalMedia>& media);

}  // namespace kivo::sippeer

/*
 * Reads a far end's SDP into one MediaLine per m= line and writes the peer's own offer or answer.
 * read_sdp caps the text in bytes, lines and media lines, then walks the lines in order. A c= line
 * before any m= line sets an address that each later m= line copies when it is created, and a c=
 * line after an m= line sets that line's address alone. a= lines feed T.38 limits to the latest
 * media line. usable picks the first complete line of a kind, and write_sdp emits a fixed session
 * header followed by one media section per LocalMedia.
 */
#include "sippeer/session_description.h"

#include <cstdlib>
#include <sstream>

namespace kivo::sippeer {

namespace {

// Bounds on what one description may hold, so that a hostile one costs
// little: media lines and lines in all.
constexpr std::size_t max_media = 8;
// Counted after split has dropped empty pieces, so blank lines do not count; the byte cap in
// read_sdp applies first.
constexpr std::size_t max_lines = 256;
// The longest field that field() accepts: a 65-byte token is refused.
constexpr std::size_t max_token = 64;

// A field of a media or connection line: printable, no space, short. The
// refused lines of an offer go back in the answer as they came, so nothing
// else may pass.
bool field(const std::string& token) {
    // Every byte outside 0x21–0x7e is refused, including space, tab and CR. Bytes of 0x80 and
    // above are refused whether char is signed (they compare below 0x21) or unsigned (above 0x7e).
    if (token.empty() || token.size() > max_token) return false;
    for (char c : token)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

// Runs of the separator collapse and leading or trailing separators add nothing: "a  b " split on
// ' ' gives {"a", "b"}.
std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, by))
        if (!part.empty()) out.push_back(part);
    return out;
}

// A whole number of at most `digits` digits, nothing else.
bool small_number(const std::string& text, std::size_t digits, long high, int& out) {
    // The digit cap comes before strtol, so the value cannot overflow long. Leading zeros pass:
    // "00080" gives 80, while "70000" with high 65535 is refused at the next check.
    if (text.empty() || text.size() > digits) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    long v = std::strtol(text.c_str(), nullptr, 10);
    if (v > high) return false;
    out = static_cast<int>(v);
    return true;
}

// c=IN IP4 address
bool connection(const std::string& value, std::string& address) {
    // Exactly three fields: an IP6 line or one with an extra token makes read_sdp fail the whole
    // description.
    std::vector<std::string> t = split(value, ' ');
    if (t.size() != 3 || t[0] != "IN" || t[1] != "IP4" || !field(t[2])) return false;
    address = t[2];
    return true;
}

// m=name port transport formats...
bool media_line(const std::string& value, MediaLine& m) {
    std::vector<std::string> t = split(value, ' ');
    // Name, port, transport and at least one format.
    if (t.size() < 4) return false;
    // Every token is checked, the formats too, because write_sdp copies a refused line's fields
    // unescaped into the answer.
    for (const std::string& token : t)
        if (!field(token)) return false;
    // Port 0 passes and marks a refused line; a sign or any other non-digit fails.
    if (!small_number(t[1], 5, 65535, m.port)) return false;
    m.name = t[0];
    m.transport = t[2];
    m.formats = t[3];
    // Formats are rejoined with single spaces, so "0  8" in the offer comes back as "0 8".
    for (std::size_t i = 4; i < t.size(); ++i) m.formats += " " + t[i];
    // T.38 is recognised only when t38 is the first format; anything else stays MediaKind::other.
    if (m.name == "image" && m.transport == "udptl" && t[3] == "t38") {
        m.kind = MediaKind::t38;
    } else if (m.name == "audio" && m.transport == "RTP/AVP") {
        m.kind = MediaKind::audio;
        // Takes the first 8 or 0 in offer order: "RTP/AVP 18 0 8" gives 0. Lines without either
        // keep -1 and are never usable as audio.
        for (std::size_t i = 3; i < t.size() && m.audio_payload < 0; ++i)
            if (t[i] == "8" || t[i] == "0") m.audio_payload = t[i] == "8" ? 8 : 0;
    }
    return true;
}

// a=T38FaxMaxDatagram:400 and a=T38FaxVersion:0; others are of no concern.
void attribute(const std::string& value, MediaLine& m) {
    // Flag attributes such as a=sendrecv have no colon and are skipped.
    std::size_t colon = value.find(':');
    if (colon == std::string::npos) return;
    const std::string name = value.substr(0, colon);
    const std::string arg = value.substr(colon + 1);
    int v = 0;
    // A value out of range or not all digits is ignored and the field keeps what it had; of two
    // valid repeats the later one wins.
    if (name == "T38FaxMaxDatagram" && small_number(arg, 5, 65535, v))
        m.max_datagram = v;
    else if (name == "T38FaxVersion" && small_number(arg, 1, 3, v))
        m.t38_version = v;
}

}  // namespace

// A line with no c= address at either level is never usable. The pointer is into media and lasts
// only while that vector is unchanged.
const MediaLine* SessionDescription::usable(MediaKind kind) const {
    for (const MediaLine& m : media)
        if (m.kind == kind && m.port > 0 && !m.address.empty() && (kind != MediaKind::audio || m.audio_payload >= 0))
            return &m;
    return nullptr;
}

bool read_sdp(const std::string& text, SessionDescription& out, std::string& error) {
    // On failure, out keeps the media lines read before the bad line.
    out = SessionDescription{};
    // Checked before splitting, so an oversized text costs no allocation of lines.
    if (text.size() > max_sdp_bytes) {
        error = "the session description is longer than " + std::to_string(max_sdp_bytes) + " bytes";
        return false;
    }
    std::vector<std::string> lines = split(text, '\n');
    if (lines.size() > max_lines) {
        error = "the session description has too many lines";
        return false;
    }
    std::string session_address;
    for (std::string& l : lines) {
        // Strips one trailing CR, so both CRLF and LF endings are read.
        if (!l.empty() && l.back() == '\r') l.pop_back();
        // Any line without a letter and '=' is skipped; lines such as v= and o= pass this test but
        // match no branch below.
        if (l.size() < 2 || l[1] != '=') continue;
        const std::string value = l.substr(2);
        // Taken before the m= branch adds a line, so for c= and a= it is the current media line.
        MediaLine* m = out.media.empty() ? nullptr : &out.media.back();
        if (l[0] == 'm') {
            // The ninth m= line fails the whole read.
            if (out.media.size() == max_media) {
                error = "the session description has too many media lines";
                return false;
            }
            out.media.emplace_back();
            // Copied at creation, so a session-level c= only reaches media lines that come after
            // it.
            out.media.back().address = session_address;
            if (!media_line(value, out.media.back())) {
                error = "a malformed media line in the session description";
                return false;
            }
        } else if (l[0] == 'c') {
            std::string address;
            if (!connection(value, address)) {
                error = "a malformed connection line in the session description";
                return false;
            }
            (m != nullptr ? m->address : session_address) = address;
        } else if (l[0] == 'a' && m != nullptr) {
            // a= lines before the first m= line are ignored.
            attribute(value, *m);
        }
    }
    return true;
}

// version is written as the session version of the o= line; address is used for both the o= and
// the c= lines.
std::string write_sdp(const std::string& address, unsigned version, const std::vector<LocalMedia>& media) {
    std::ostringstream s;
    s << "v=0\r\no=- 1 " << version << " IN IP4 " << address << "\r\ns=fax\r\nc=IN IP4 " << address << "\r\nt=0 0\r\n";
    for (const LocalMedia& m : media) {
        // The far end's own name, transport and formats with port 0, which keeps the answer's
        // media lines in the offer's order.
        if (m.port == 0) {
            s << "m=" << m.name << " 0 " << m.transport << " " << m.formats << "\r\n";
        } else if (m.kind == MediaKind::t38) {
            // Datagrams of at most 400 bytes, the training check carried
            // end to end (transferredTCF, the method for UDP), and copies of
            // earlier packets in each datagram for recovery.
            s << "m=image " << m.port << " udptl t38\r\n"
              << "a=T38FaxVersion:0\r\na=T38MaxBitRate:14400\r\na=T38FaxRateManagement:transferredTCF\r\n"
              << "a=T38FaxMaxBuffer:800\r\na=T38FaxMaxDatagram:400\r\na=T38FaxUdpEC:t38UDPRedundancy\r\n";
        } else {
            // -1 offers "8 0" with both rtpmaps; 8 answers PCMA only, and 0 answers PCMU only.
            const char* formats = m.audio_payload < 0 ? "8 0" : m.audio_payload == 8 ? "8" : "0";
            s << "m=audio " << m.port << " RTP/AVP " << formats << "\r\n";
            if (m.audio_payload != 0) s << "a=rtpmap:8 PCMA/8000\r\n";
            if (m.audio_payload != 8) s << "a=rtpmap:0 PCMU/8000\r\n";
            // Packets of 20 ms in both directions.
            s << "a=ptime:20\r\na=sendrecv\r\n";
        }
    }
    return s.str();
}

}  // namespace kivo::sippeer

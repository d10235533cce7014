/*
 * Frames messages as a four-octet big-endian length followed by the payload. frame and take_frame
 * do the coding on strings, and write_frame and read_frame loop over a blocking descriptor around
 * them.
 */
#include "service/protocol.h"

#include <cerrno>
#include <unistd.h>

namespace kivo {

std::string frame(const std::string& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out;
    out.reserve(payload.size() + 4);
    // The most significant octet comes first: a 300-octet payload begins 00 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
    out += payload;
    return out;
}

std::optional<std::string> take_frame(std::string& buffer, std::string& error) {
    if (buffer.size() < 4) return std::nullopt;
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(buffer[static_cast<std::size_t>(i)]);
    // The length is checked before waiting for the rest, so an oversized claim is refused at once
    // instead of being buffered.
    if (n > max_frame_bytes) {
        error = "a message of " + std::to_string(n) + " bytes is too large";
        return std::nullopt;
    }
    if (buffer.size() < 4 + static_cast<std::size_t>(n)) return std::nullopt;
    std::string payload = buffer.substr(4, n);
    // Only the taken frame is removed; the octets of a following frame stay in buffer.
    buffer.erase(0, 4 + static_cast<std::size_t>(n));
    return payload;
}

bool write_frame(int fd, const std::string& payload) {
    const std::string data = frame(payload);
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        // An interrupted write is retried; a write of zero octets counts as failure, so the loop
        // cannot spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> read_frame(int fd) {
    // The buffer lives only for this call, so octets read beyond the returned frame are not kept.
    std::string buffer;
    char chunk[65536];
    while (true) {
        std::string error;
        if (auto payload = take_frame(buffer, error)) return payload;
        if (!error.empty()) return std::nullopt;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // An end of stream partway through a frame gives nullopt, as an error does.
        if (n <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace kivo

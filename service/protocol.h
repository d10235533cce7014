// The control socket's messages: each is a frame, four octets of length
// (big-endian) and then that many octets. Requests and replies are JSON
// objects; a submission's documents follow its request as raw frames, one
// per file, so that no document is ever re-encoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kivo {

// The largest frame taken: a request, or one document of a submission.
inline constexpr std::size_t max_frame_bytes = 64u * 1024 * 1024;
// The most documents one submission may bring.
inline constexpr int max_job_files = 99;

// The frame of `payload`: its length, then the payload.
std::string frame(const std::string& payload);

// Takes the first complete frame off the front of `buffer`. Empty when
// none is complete yet; `error` is set when the length is beyond
// max_frame_bytes (the peer is then no client to go on with).
std::optional<std::string> take_frame(std::string& buffer, std::string& error);

// Blocking helpers for the client: the whole frame written, or one frame
// read (nullopt at the end of the stream or on an error).
bool write_frame(int fd, const std::string& payload);
std::optional<std::string> read_frame(int fd);

}  // namespace kivo

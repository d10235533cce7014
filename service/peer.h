// Who is asking on the control socket, from the socket's peer credentials
// (the kernel's word, not the client's), and what they may see.
#pragma once

#include <cstdint>
#include <optional>

namespace kivo {

struct Peer {
    std::uint32_t uid = 0;
    bool admin = false;  // root, kivod's own user, or a member of the kivo group
};

// The peer of a connected local socket; nullopt when it cannot be told.
std::optional<Peer> socket_peer(int fd);

// Whether `uid` has an admin's rights now (root, kivod's own user, or a
// member of the kivo group), for a user known by uid alone.
bool user_is_admin(std::uint32_t uid);

// A user sees, follows and cancels their own jobs; an admin every job.
inline bool may_see(const Peer& peer, std::uint32_t owner) { return peer.admin || peer.uid == owner; }

// The group whose members see every job.
inline constexpr const char* admin_group = "kivo";

}  // namespace kivo

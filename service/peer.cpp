/*
 * Decides whether a user has admin rights: root, the user kivod runs as, or a member of the admin
 * group by primary or supplementary group. socket_peer takes the uid and gid from the kernel's
 * peer credentials and applies the same test.
 */
#include "service/peer.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace kivo {

namespace {

// Whether the user `uid` belongs to the admin group (as primary or
// supplementary group), read from the system's user and group databases.
bool in_admin_group(std::uint32_t uid, std::uint32_t gid) {
    const group* g = getgrnam(admin_group);
    if (g == nullptr) return false;
    const gid_t admin = g->gr_gid;
    if (gid == admin) return true;
    const passwd* pw = getpwuid(uid);
    if (pw == nullptr) return false;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // getgrouplist returns -1 when 64 entries are too few and sets count to the number it needs;
    // the list is grown to that and read again.
    if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0) return false;
    }
    groups.resize(static_cast<std::size_t>(count));
    for (gid_t member : groups)
        if (member == admin) return true;
    return false;
}

}  // namespace

bool user_is_admin(std::uint32_t uid) {
    if (uid == 0 || uid == geteuid()) return true;
    const passwd* pw = getpwuid(uid);
    return pw != nullptr && in_admin_group(uid, pw->pw_gid);
}

std::optional<Peer> socket_peer(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // A short credential answer is refused, so that the zeroed uid is never read as root.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
    Peer p;
    p.uid = cred.uid;
    p.admin = cred.uid == 0 || cred.uid == geteuid() || in_admin_group(cred.uid, cred.gid);
    return p;
}

}  // namespace kivo

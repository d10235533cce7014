#include "platform/confine_writes.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

// Truncation became a right of its own in the kernel's third Landlock
// version; older headers lack its name. The value is the kernel's.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace kivo {

namespace {

// The rights that change the file system, by the Landlock version that
// first knows them. Reading, listing and running files are not handled,
// so they stay as the file modes allow.
std::uint64_t write_rights(long version) {
    std::uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                           LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
                           LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                           LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (version >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;  // rename and link across folders
    if (version >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    return rights;
}

// The rights that apply to a file rather than to a folder's entries.
constexpr std::uint64_t file_rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE;

std::string errno_text() { return std::strerror(errno); }

}  // namespace

Confinement confine_writes(const std::vector<std::string>& folders, std::string& error) {
    const long version = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (version < 0) {
        if (errno == ENOSYS || errno == EOPNOTSUPP) {
            error = "the kernel has no Landlock (" + errno_text() + ")";
            return Confinement::not_available;
        }
        error = "Landlock: " + errno_text();
        return Confinement::failed;
    }
    landlock_ruleset_attr ruleset{};
    ruleset.handled_access_fs = write_rights(version);
    const int ruleset_fd = static_cast<int>(syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0));
    if (ruleset_fd < 0) {
        error = "Landlock: the rule set can not be made: " + errno_text();
        return Confinement::failed;
    }
    for (const std::string& folder : folders) {
        landlock_path_beneath_attr beneath{};
        beneath.allowed_access = ruleset.handled_access_fs;
        beneath.parent_fd = open(folder.c_str(), O_PATH | O_CLOEXEC);
        struct stat st {};
        if (beneath.parent_fd < 0 || fstat(beneath.parent_fd, &st) != 0) {
            error = folder + ": " + errno_text();
            if (beneath.parent_fd >= 0) close(beneath.parent_fd);
            close(ruleset_fd);
            return Confinement::failed;
        }
        // A single file (a device such as /dev/null) may only be written.
        if (!S_ISDIR(st.st_mode)) beneath.allowed_access &= file_rights;
        const long added = syscall(SYS_landlock_add_rule, ruleset_fd, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0);
        const int saved = errno;
        close(beneath.parent_fd);
        if (added != 0) {
            error = "Landlock: " + folder + ": " + std::strerror(saved);
            close(ruleset_fd);
            return Confinement::failed;
        }
    }
    // Landlock takes effect only for a process that can gain no rights by
    // running a set-user-id program.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || syscall(SYS_landlock_restrict_self, ruleset_fd, 0) != 0) {
        error = "Landlock: the process can not be confined: " + errno_text();
        close(ruleset_fd);
        return Confinement::failed;
    }
    close(ruleset_fd);
    return Confinement::confined;
}

}  // namespace kivo

#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kivo {

namespace {

std::string reason(const std::string& what, int err) { return what + ": " + std::strerror(err); }

std::string directory_part(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The permissions a new file gets: 0666 less the process's umask, as for a
// file created with fopen. An existing regular file keeps its own.
unsigned target_mode(const struct stat* existing) {
    if (existing != nullptr && S_ISREG(existing->st_mode)) return existing->st_mode & 0777;
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

// A directory that cannot be synced (some file systems refuse) does not
// make the write a failure.
void sync_directory(const std::string& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd);
    ::close(fd);
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const std::string& path, std::string& error) {
    discard();
    struct stat st {};
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        error = reason(path, EISDIR);
        return false;
    }
    const std::string dir = directory_part(path);
    std::string name = path.substr(dir.size());
    if (name.empty()) {
        error = reason(path, EISDIR);
        return false;
    }
    // Hidden, and short enough for any name the target may have.
    std::string templ = dir + "." + name.substr(0, 100) + ".XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) {
        error = reason(path, errno);
        return false;
    }
    std::FILE* f = ::fdopen(fd, "wb");
    if (f == nullptr) {
        const int err = errno;
        ::close(fd);
        ::unlink(buf.data());
        error = reason(path, err);
        return false;
    }
    file_ = f;
    path_ = path;
    temp_path_.assign(buf.data());
    mode_ = target_mode(exists ? &st : nullptr);
    return true;
}

bool OutputFile::commit(std::string& error) {
    if (file_ == nullptr) {
        error = path_.empty() ? std::string("no output file open") : path_ + " is not open";
        return false;
    }
    // A failed write earlier leaves only the stream's error flag; its errno
    // is long gone, so that case is told as an I/O error.
    int err = 0;
    if (std::fflush(file_) != 0) err = errno;
    if (err == 0 && std::ferror(file_) != 0) err = EIO;
    const int fd = fileno(file_);
    if (err == 0 && ::fchmod(fd, static_cast<mode_t>(mode_)) != 0) err = errno;
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (err == 0 && !closed) err = errno;
    if (err == 0 && ::rename(temp_path_.c_str(), path_.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(temp_path_.c_str());
        temp_path_.clear();
        error = reason(path_, err);
        return false;
    }
    temp_path_.clear();
    if (sync_directory_) sync_directory(directory_part(path_));
    return true;
}

void OutputFile::discard() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (!temp_path_.empty()) {
        ::unlink(temp_path_.c_str());
        temp_path_.clear();
    }
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

FileKind file_kind(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return FileKind::missing;
    if (S_ISREG(st.st_mode)) return FileKind::regular;
    if (S_ISDIR(st.st_mode)) return FileKind::directory;
    return FileKind::other;
}

}  // namespace kivo

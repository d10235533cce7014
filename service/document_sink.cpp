/*
 * Writes a submission's documents to disk as they arrive. Each document is a frame: a 4-byte
 * big-endian length followed by that many bytes. feed() can be called again and again with
 * whatever bytes have come so far. For each frame it charges the length to the budget, then writes
 * the bytes into the next numbered file of the folder. take() hands the finished folder to the
 * caller; otherwise the destructor removes the folder and gives back what was charged.
 */
#include "service/document_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "service/prepare_child.h"
#include "service/protocol.h"

namespace kivo {

DocumentSink::DocumentSink(std::string folder, int files, Charge charge, Release release)
    : folder_(std::move(folder)), files_(files), charge_(std::move(charge)), release_(std::move(release)) {
    // made_ is true only when this object created the folder. A folder that already existed makes
    // feed() refuse, and the destructor then never removes it.
    made_ = mkdir(folder_.c_str(), 0700) == 0;
}

DocumentSink::~DocumentSink() {
    if (fd_ >= 0) close(fd_);
    // take() has already released the charge, and the folder now belongs to the caller.
    if (taken_) return;
    if (made_) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    if (charged_ > 0) release_(charged_);
}

DocumentSink::Fed DocumentSink::refuse(std::string why, bool again) {
    error_ = std::move(why);
    again_ = again;
    return Fed::refused;
}

bool DocumentSink::open_next() {
    ++current_;
    const std::string path = folder_ + "/" + stored_document_name(current_);
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    return fd_ >= 0;
}

DocumentSink::Fed DocumentSink::feed(std::string& in) {
    // Once refused, every later call is refused without looking at `in`.
    if (!error_.empty()) return Fed::refused;
    if (!made_) return refuse("the documents could not be stored", true);
    std::size_t used = 0;
    while (true) {
        if (fd_ < 0) {
            // With every document finished, any remaining bytes are left in `in` for the caller.
            if (current_ == files_) break;
            // A header split across reads waits: these bytes stay in `in` until more arrive.
            if (in.size() - used < 4) break;
            const auto* h = reinterpret_cast<const unsigned char*>(in.data() + used);
            // Big-endian: header bytes 00 00 01 02 give a length of 258.
            const std::uint64_t length = (std::uint64_t{h[0]} << 24) | (std::uint64_t{h[1]} << 16) |
                                         (std::uint64_t{h[2]} << 8) | std::uint64_t{h[3]};
            if (length > max_frame_bytes)
                return refuse("a document of " + std::to_string(length) + " bytes is too large", false);
            std::string refusal;
            // The budget is charged for the whole document before its file is opened or any byte
            // is written.
            if (!charge_(length, refusal)) return refuse(refusal, true);
            charged_ += length;
            used += 4;
            if (!open_next()) return refuse("the documents could not be stored", true);
            left_ = length;
        }
        // Writes as much of the current frame as is at hand. If left_ is 258 and 100 bytes are
        // available, 100 are written, left_ becomes 158 and the loop stops with the file still
        // open.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size() - used));
        std::size_t written = 0;
        while (written < n) {
            const ssize_t w = write(fd_, in.data() + used + written, n - written);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return refuse("the documents could not be stored", true);
            written += static_cast<std::size_t>(w);
        }
        used += n;
        left_ -= n;
        if (left_ > 0) break;
        close(fd_);
        fd_ = -1;
    }
    in.erase(0, used);
    // With files_ equal to 0, this returns done at once and consumes nothing.
    return current_ == files_ && fd_ < 0 ? Fed::done : Fed::more;
}

std::string DocumentSink::take() {
    taken_ = true;
    if (charged_ > 0) release_(charged_);
    charged_ = 0;
    return folder_;
}

}  // namespace kivo

/*
 * Streams a posted form into memory and disk as it arrives. part() opens either the next file in
 * the folder (d01, d02, ..., the folder made with the first file) or the named field, data()
 * appends each piece to whichever is open, and finish() closes the last file. Every refusal goes
 * through refuse(), which keeps the first status and reason and closes any open file, so each
 * later call returns false. UploadSlots counts uploads under way per user and in all under one
 * mutex; each successful take is undone by a give for the same user.
 */
#include "web/upload_form.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "service/log_line.h"
#include "service/prepare_child.h"

namespace kivo {

UploadForm::UploadForm(std::string folder, UploadLimits limits) : folder_(std::move(folder)), limits_(limits) {}

UploadForm::~UploadForm() { close_file(); }

// Only the first refusal is kept: a later one, such as a failed write after a size refusal, still
// closes the file but leaves the status and reason as they were.
bool UploadForm::refuse(int status, std::string why) {
    if (status_ == 0) {
        status_ = status;
        error_ = std::move(why);
    }
    close_file();
    return false;
}

void UploadForm::close_file() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    in_file_ = false;
    field_ = nullptr;
}

bool UploadForm::part(const std::string& name, const std::string& filename) {
    if (status_ != 0) return false;
    close_file();
    if (name == "files") {
        // With files at 99, the hundredth file part finds 99 names and is refused.
        if (static_cast<int>(names_.size()) >= limits_.files)
            return refuse(400, "a fax takes 1 to " + std::to_string(limits_.files) + " files");
        std::error_code ec;
        // create_directories also returns false when the folder already exists, so the folder must
        // be new when the first file comes.
        if (names_.empty() && !std::filesystem::create_directories(folder_, ec))
            return refuse(500, "the files could not be stored");
        // The name is added before the path is made, so the count is this file's number: the first
        // file becomes stored_document_name(1).
        names_.push_back(printable(filename));
        const std::string path = folder_ + "/" + stored_document_name(static_cast<int>(names_.size()));
        fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) return refuse(500, "the files could not be stored");
        in_file_ = true;
        return true;
    }
    // A repeated name leaves field_ null, as close_file cleared it, so its bytes are dropped in
    // data.
    if (fields_.count(name) != 0) return true;  // the first of a name counts, as before
    if (fields_.size() >= limits_.fields) return refuse(400, "the form has too many fields");
    field_ = &fields_[name];
    return true;
}

bool UploadForm::data(const char* bytes, std::size_t length) {
    if (status_ != 0) return false;
    if (in_file_) {
        // Compared by subtraction so the sum can not overflow. With 64 MB allowed and 63 MB taken,
        // a 2 MB piece exceeds the 1 MB left and is refused with 413; bytes_ is then set past the
        // limit.
        if (length > limits_.bytes - bytes_) {
            bytes_ = limits_.bytes + 1;
            return refuse(413, "the files are larger than " + std::to_string(limits_.bytes >> 20) + " MB together");
        }
        bytes_ += length;
        // A write may take only part of the piece, so the loop writes the rest, retrying when
        // interrupted; a zero or failed write refuses.
        while (length > 0) {
            const ssize_t w = write(fd_, bytes, length);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return refuse(500, "the files could not be stored");
            bytes += w;
            length -= static_cast<std::size_t>(w);
        }
        return true;
    }
    if (field_ == nullptr) return true;
    // field_->size() never exceeds field_bytes, so this subtraction can not wrap.
    if (length > limits_.field_bytes - field_->size()) return refuse(400, "a field of the form is too long");
    field_->append(bytes, length);
    return true;
}

bool UploadForm::finish() {
    if (status_ != 0) return false;
    // A failing close can mean the bytes were not stored. fd_ is cleared before refuse so
    // close_file does not close it a second time.
    if (fd_ >= 0 && close(fd_) != 0) {
        fd_ = -1;
        return refuse(500, "the files could not be stored");
    }
    fd_ = -1;
    close_file();
    return true;
}

bool UploadForm::field_value(const std::string& name, const std::string& value) {
    if (status_ != 0) return false;
    if (name == "files") return true;  // files come only as parts
    // Goes through part and data, so the same limits and first-name rule apply.
    if (!part(name, "")) return false;
    return data(value.data(), value.size());
}

std::string UploadForm::field(const std::string& name) const {
    const auto it = fields_.find(name);
    return it == fields_.end() ? std::string() : it->second;
}

bool UploadSlots::take(std::uint32_t user, std::string& refusal) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Creates a zero count for a new user; when the total refuses, that empty entry is erased
    // again.
    int& mine = users_[user];
    if (mine >= per_user_) {
        refusal = "you have " + std::to_string(mine) + " uploads under way already; try again when one is done";
        return false;
    }
    if (taken_ >= total_) {
        if (mine == 0) users_.erase(user);
        refusal = "too many uploads are under way; try again later";
        return false;
    }
    ++mine;
    ++taken_;
    return true;
}

void UploadSlots::give(std::uint32_t user) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = users_.find(user);
    // A user with no entry is ignored, so an unpaired give can not lower taken_.
    if (it == users_.end()) return;
    --taken_;
    if (--it->second <= 0) users_.erase(it);
}

}  // namespace kivo

// A form the web page posts with files (a fax to send, a preview), read as
// its parts arrive: its small fields kept in memory, each file written to
// the upload's folder as d01, d02, ... while its bytes come, so that an
// upload costs the web process a buffer, never its size. The browser's
// file names are kept only to be shown; no name from the form becomes a
// path.
//
// And the uploads under way, counted per signed-in user and in all, so
// that one user's uploads can not take the disk and the server's threads
// from the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kivo {

struct UploadLimits {
    std::uint64_t bytes = 64u << 20;   // the files together
    int files = 99;                    // files in one form
    std::size_t field_bytes = 64 << 10;  // one field's value
    std::size_t fields = 64;           // fields in one form
};

class UploadForm {
public:
    // Files go to `folder`, made when the first one comes.
    UploadForm(std::string folder, UploadLimits limits);
    ~UploadForm();
    UploadForm(const UploadForm&) = delete;
    UploadForm& operator=(const UploadForm&) = delete;

    // A part begins: a file when its name is "files" (whatever its file
    // name), else a field. Then its bytes, in any number of pieces. False
    // once the form is refused: status() and error() say why, and nothing
    // more is taken.
    bool part(const std::string& name, const std::string& filename);
    bool data(const char* bytes, std::size_t length);
    // The last part ended: its file is closed.
    bool finish();
    // A field of a form that came without files (URL-encoded).
    bool field_value(const std::string& name, const std::string& value);

    int status() const { return status_; }  // 400, 413 or 500 when refused
    const std::string& error() const { return error_; }
    // A field's value (the first of that name), or "".
    std::string field(const std::string& name) const;
    const std::vector<std::string>& names() const { return names_; }  // the files', printable
    std::uint64_t bytes() const { return bytes_; }

private:
    bool refuse(int status, std::string why);
    void close_file();

    std::string folder_;
    UploadLimits limits_;
    std::map<std::string, std::string> fields_;
    std::vector<std::string> names_;
    std::string* field_ = nullptr;  // the field being read, or none (a repeated one is dropped)
    bool in_file_ = false;
    int fd_ = -1;
    std::uint64_t bytes_ = 0;
    int status_ = 0;
    std::string error_;
};

// Uploads under way: at most `per_user` of one user's and `total` in all.
class UploadSlots {
public:
    UploadSlots(int per_user, int total) : per_user_(per_user), total_(total) {}
    // Takes one for `user`; false with the refusal when none is free.
    bool take(std::uint32_t user, std::string& refusal);
    void give(std::uint32_t user);

private:
    std::mutex mutex_;
    std::map<std::uint32_t, int> users_;
    int per_user_, total_, taken_ = 0;
};

}  // namespace kivo

// A submission's documents as they come on the control socket: each frame
// is written straight into a file d01, d02, ... of a folder of kivod's own
// while it arrives, so that what a client sends is held on disk, within
// its user's byte budget, and never gathered in kivod's memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kivo {

class DocumentSink {
public:
    // Asks for `bytes` more of the user's budget: false with a one-line
    // refusal when they are not to be had. What was granted is given back
    // through `release` unless the folder is taken.
    using Charge = std::function<bool(std::uint64_t bytes, std::string& refusal)>;
    using Release = std::function<void(std::uint64_t bytes)>;

    // Makes `folder` (which must not exist) for `files` documents.
    DocumentSink(std::string folder, int files, Charge charge, Release release);
    // A folder not taken is removed, and its bytes released.
    ~DocumentSink();
    DocumentSink(const DocumentSink&) = delete;
    DocumentSink& operator=(const DocumentSink&) = delete;

    enum class Fed {
        more,     // every byte of `in` taken; more are to come
        done,     // the last document is whole; what follows stays in `in`
        refused,  // `error` says why; `again` when it may pass later
    };
    // Takes the documents' frames off the front of `in`.
    Fed feed(std::string& in);
    const std::string& error() const { return error_; }
    bool again() const { return again_; }

    // The folder, once done, with its documents: the caller's from now on.
    // Its bytes leave the budget's hold (the preparation charges them).
    std::string take();

private:
    Fed refuse(std::string why, bool again);
    bool open_next();

    std::string folder_;
    int files_;
    Charge charge_;
    Release release_;
    bool made_ = false;
    bool taken_ = false;
    int current_ = 0;            // documents begun
    int fd_ = -1;                // the document being written
    std::uint64_t left_ = 0;     // its bytes still to come
    std::uint64_t charged_ = 0;  // budget held
    std::string error_;
    bool again_ = false;
};

}  // namespace kivo

#include "sip/playout_buffer.h"

#include <algorithm>

namespace kivo::sip {

namespace {

// A number this far from the one due is no early or late frame but a new
// numbering (the far end's stream started over): playing starts again.
constexpr int restart_distance = 256;
// This many frames in a row too late (or too far ahead) to be played:
// the far end's clock or the path's delay has moved for good, and playing
// starts over from the frame that came rather than losing the rest of the
// call.
constexpr int restart_after_misses = 5;

}  // namespace

// Room for frames up to four buffers ahead of the one due: more than any
// jitter the fixed depth absorbs, and bounded whatever the far end sends.
// A power of two, so that the slots follow the numbers through their wrap.
PlayoutBuffer::PlayoutBuffer(int depth, std::size_t frame_bytes)
    : depth_(std::clamp(depth, 0, 100)), frame_bytes_(frame_bytes) {
    std::size_t room = 8;
    while (room < static_cast<std::size_t>(4 * depth_ + 4)) room *= 2;
    slots_.resize(room);
}

void PlayoutBuffer::clear() {
    for (Slot& s : slots_) s.full = false;
    started_ = false;
    misses_ = 0;
}

void PlayoutBuffer::start(uint16_t seq) {
    clear();
    started_ = true;
    misses_ = 0;
    next_ = seq;
    filling_ = depth_;
}

PlayoutBuffer::Put PlayoutBuffer::put(uint16_t seq, const uint8_t* frame, std::size_t size) {
    if (size != frame_bytes_) return Put::wrong_size;
    if (!started_ || ahead(seq) >= restart_distance || ahead(seq) <= -restart_distance) start(seq);
    int distance = ahead(seq);
    if (distance < 0 || distance >= static_cast<int>(slots_.size())) {
        if (++misses_ < restart_after_misses) return distance < 0 ? Put::late : Put::too_early;
        start(seq);
        distance = 0;
    }
    misses_ = 0;
    Slot& slot = slots_[seq % slots_.size()];
    if (slot.full && slot.seq == seq) return Put::repeat;
    slot.full = true;
    slot.seq = seq;
    slot.data.assign(frame, frame + size);
    return Put::taken;
}

PlayoutBuffer::Take PlayoutBuffer::take(std::vector<uint8_t>& out) {
    if (!started_) return Take::waiting;
    if (filling_ > 0) {
        --filling_;
        return Take::waiting;
    }
    Slot& slot = slots_[next_ % slots_.size()];
    bool here = slot.full && slot.seq == next_;
    ++next_;
    if (!here) return Take::lost;
    slot.full = false;
    out.swap(slot.data);
    return Take::frame;
}

}  // namespace kivo::sip

#include "sip/playout_buffer.h"

#include <algorithm>

namespace kivo::sip {

namespace {

// A number this far from the one due is no early or late frame but a new
// numbering (the far end's stream started over): playing starts again.
constexpr int restart_distance = 256;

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
}

void PlayoutBuffer::start(uint16_t seq) {
    clear();
    started_ = true;
    next_ = seq;
    filling_ = depth_;
}

PlayoutBuffer::Put PlayoutBuffer::put(uint16_t seq, const uint8_t* frame, std::size_t size) {
    if (size != frame_bytes_) return Put::wrong_size;
    if (!started_ || ahead(seq) >= restart_distance || ahead(seq) <= -restart_distance) start(seq);
    int distance = ahead(seq);
    if (distance < 0) return Put::late;
    if (distance >= static_cast<int>(slots_.size())) return Put::too_early;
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

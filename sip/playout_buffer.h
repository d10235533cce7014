// A fixed playout buffer for a call's audio: frames are played a set time
// after the first one arrived, in the order of their numbers, so that
// network jitter up to that time costs nothing. A frame that has not come
// when it is due is lost, and the listener fills the gap itself. When the
// frames keep coming too late (or too far ahead) to be played, playing
// starts over from the one that came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivo::sip {

class PlayoutBuffer {
public:
    // depth: frames held back before playing (a 60 ms buffer holds three
    // 20 ms frames); frame_bytes: the only frame size taken.
    PlayoutBuffer(int depth, std::size_t frame_bytes);

    // Why a frame was not taken.
    enum class Put { taken, wrong_size, late, too_early, repeat };
    Put put(uint16_t seq, const uint8_t* frame, std::size_t size);

    // What is due this frame time.
    enum class Take {
        waiting,  // nothing has arrived yet, or the buffer is still filling
        frame,    // the frame is in out
        lost,     // the frame due never came
    };
    Take take(std::vector<uint8_t>& out);

    void clear();

private:
    struct Slot {
        bool full = false;
        uint16_t seq = 0;
        std::vector<uint8_t> data;
    };
    int ahead(uint16_t seq) const { return static_cast<int16_t>(static_cast<uint16_t>(seq - next_)); }
    void start(uint16_t seq);

    int depth_;
    std::size_t frame_bytes_;
    std::vector<Slot> slots_;  // by sequence number modulo their count
    bool started_ = false;
    int filling_ = 0;    // frame times still to wait before playing
    uint16_t next_ = 0;  // the number of the frame due next
    int misses_ = 0;     // frames in a row too late or too far ahead
};

}  // namespace kivo::sip

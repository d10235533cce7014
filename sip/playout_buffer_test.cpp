#include "sip/playout_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo::sip {
namespace {

// Frames of two bytes that carry their own number.
std::vector<uint8_t> frame(uint16_t seq) { return {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)}; }

// Plays a schedule: at frame time t, the frames arriving[t] are put, then
// one is taken. The takes as text: "." waiting, "x" lost, else the number.
std::string play(PlayoutBuffer& buffer, const std::vector<std::vector<uint16_t>>& arriving) {
    std::string out;
    for (const auto& now : arriving) {
        for (uint16_t seq : now) buffer.put(seq, frame(seq).data(), 2);
        std::vector<uint8_t> f;
        switch (buffer.take(f)) {
        case PlayoutBuffer::Take::waiting: out += ". "; break;
        case PlayoutBuffer::Take::lost: out += "x "; break;
        case PlayoutBuffer::Take::frame: out += std::to_string((f[0] << 8) | f[1]) + " "; break;
        }
    }
    return out;
}

TEST(PlayoutBuffer, PlaysEachFrameTheDepthAfterTheFirst) {
    struct Case {
        const char* what;
        std::vector<std::vector<uint16_t>> arriving;
        std::string played;
    };
    const Case cases[] = {
        {"in time", {{}, {10}, {11}, {12}, {13}, {14}, {}, {}}, ". . . . 10 11 12 13 "},
        {"one lost", {{10}, {11}, {}, {13}, {14}, {}, {}}, ". . . 10 11 x 13 "},
        {"jitter up to the depth", {{10}, {}, {}, {11, 12, 13}, {14}, {}, {}}, ". . . 10 11 12 13 "},
        {"out of order", {{10}, {12}, {11}, {13}, {}, {}}, ". . . 10 11 12 "},
        {"too late is lost", {{10}, {}, {}, {}, {}, {11, 12}, {}}, ". . . 10 x 12 x "},
        {"a new numbering starts over",
         {{10}, {11}, {12}, {13}, {5000}, {5001}, {5002}, {5003}},
         ". . . 10 . . . 5000 "},
        {"through the wrap", {{65534}, {65535}, {0}, {1}, {}}, ". . . 65534 65535 "},
        // The far end paused for longer than the buffer and went on at its
        // pace: every frame is late from then on, and after five in a row
        // playing starts over from the one that came.
        {"a stream that stays late starts over",
         {{10}, {11}, {12}, {13}, {}, {}, {}, {}, {}, {}, {14}, {15}, {16}, {17}, {18}, {19}, {20}, {21}, {22}},
         ". . . 10 11 12 13 x x x x x x x . . . 18 19 "},
        {"one late frame among others does not",
         {{10}, {11}, {12}, {13}, {14}, {}, {}, {}, {}, {}, {15, 19}, {20}, {21}},
         ". . . 10 11 12 13 14 x x x x 19 "},
        {"a stream that stays too far ahead starts over",
         {{10}, {11}, {12}, {13}, {40}, {41}, {42}, {43}, {44}, {45}, {46}, {47}, {48}},
         ". . . 10 11 12 13 x . . . 44 45 "},
    };
    for (const Case& c : cases) {
        PlayoutBuffer buffer(3, 2);
        EXPECT_EQ(play(buffer, c.arriving), c.played) << c.what;
    }
}

TEST(PlayoutBuffer, RefusesWhatDoesNotFit) {
    PlayoutBuffer buffer(3, 2);
    const uint8_t three[3] = {};
    EXPECT_EQ(buffer.put(1, three, 3), PlayoutBuffer::Put::wrong_size);
    EXPECT_EQ(buffer.put(1, three, 2), PlayoutBuffer::Put::taken);
    EXPECT_EQ(buffer.put(1, three, 2), PlayoutBuffer::Put::repeat);
    // Beyond the room kept ahead, short of a new numbering: dropped.
    EXPECT_EQ(buffer.put(100, three, 2), PlayoutBuffer::Put::too_early);
    EXPECT_EQ(buffer.put(0, three, 2), PlayoutBuffer::Put::late);
}

}  // namespace
}  // namespace kivo::sip

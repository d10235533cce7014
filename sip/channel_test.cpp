#include "sip/channel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>

namespace kivo::sip {
namespace {

struct Captured : MediaOut {
    std::vector<std::vector<uint8_t>> audio;
    std::vector<std::vector<uint8_t>> udptl;
    void send_audio(const uint8_t* frame, std::size_t size) override { audio.emplace_back(frame, frame + size); }
    void send_udptl(const uint8_t* datagram, std::size_t size) override {
        udptl.emplace_back(datagram, datagram + size);
    }
};

struct NoExchange : line::CallControl {
    void dial(line::Class1Modem&, const std::string&) override {}
    void answer(line::Class1Modem&) override {}
    void hang_up(line::Class1Modem&) override {}
};

struct Fixture {
    NoExchange calls;
    Captured out;
    Channel channel{"T", calls, out, {}};
    Fixture() {
        std::string error;
        EXPECT_TRUE(channel.open("", error)) << error;
    }
};

// The modem's first T.38 packets once it answered (the end of silence, then
// the answer tone) are indicators it asks to have sent three times:
// each goes as that many copies of one datagram, numbered in turn, and
// each later datagram repeats the packets before it.
TEST(Channel, SendsEachT38PacketAsOftenAsTheModemAsks) {
    Fixture f;
    f.channel.set_media(Media::t38);
    int program = ::open(f.channel.port().slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(program, 0);
    f.channel.tick();
    for (const char* command : {"AT+FCLASS=1\r", "ATA\r"}) {
        ASSERT_EQ(::write(program, command, std::strlen(command)), static_cast<ssize_t>(std::strlen(command)));
        f.channel.tick();
    }
    f.channel.modem().answered();
    for (int i = 0; i < 25; ++i) f.channel.tick();
    ::close(program);
    ASSERT_GE(f.out.udptl.size(), 6u);
    EXPECT_TRUE(f.out.audio.empty());
    std::map<uint16_t, int> copies;
    for (const auto& d : f.out.udptl) {
        UdptlPacket p;
        ASSERT_EQ(decode_udptl(d.data(), d.size(), 1500, p), UdptlError::none);
        ++copies[p.seq];
        EXPECT_EQ(p.secondary.size(), std::min<std::size_t>(p.seq, 3));
    }
    EXPECT_EQ(copies[0], 3);
    EXPECT_EQ(copies[1], 3);
}

// G.711: a frame out every tick; frames in are played after the playout
// depth, and one that never comes is counted as lost (and filled in).
TEST(Channel, SendsAndPlaysG711FramesEveryTick) {
    Fixture f;
    f.channel.set_media(Media::audio);
    std::vector<uint8_t> frame(audio_frame_bytes, 0xd5);  // A-law silence
    for (uint16_t seq = 0; seq < 10; ++seq) {
        if (seq != 5) f.channel.audio_in(seq, frame.data(), frame.size());
        f.channel.tick();
    }
    EXPECT_EQ(f.out.audio.size(), 10u);
    for (const auto& sent : f.out.audio) EXPECT_EQ(sent.size(), audio_frame_bytes);
    EXPECT_EQ(f.channel.counts().audio_lost, 1);
    std::vector<uint8_t> short_frame(audio_frame_bytes - 1, 0xd5);
    f.channel.audio_in(10, short_frame.data(), short_frame.size());
    EXPECT_EQ(f.channel.counts().audio_refused, 1);
    // Without a call nothing goes out.
    f.channel.set_media(Media::none);
    f.channel.tick();
    EXPECT_EQ(f.out.audio.size(), 10u);
}

}  // namespace
}  // namespace kivo::sip

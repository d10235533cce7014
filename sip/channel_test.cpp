#include "sip/channel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <spandsp.h>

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

// T.38 packets as a far end sends them, made by the engine's own encoder.
struct FarEnd {
    t38_core_state_t* core = t38_core_init(nullptr, nullptr, nullptr, nullptr, nullptr, keep, this);
    std::vector<std::vector<uint8_t>> packets;
    ~FarEnd() { t38_core_free(core); }
    static int keep(t38_core_state_t*, void* user, const uint8_t* packet, int size, int) {
        static_cast<FarEnd*>(user)->packets.emplace_back(packet, packet + size);
        return 0;
    }
    // An HDLC frame (as the program sees it, before its FCS) in fields of
    // at most 64 bytes, in the order of the wire, then its end.
    void frame(std::vector<uint8_t> bytes, int end = T38_FIELD_HDLC_FCS_OK) {
        for (uint8_t& b : bytes) b = bit_reverse8(b);
        for (std::size_t at = 0; at < bytes.size(); at += 64) {
            int n = static_cast<int>(std::min<std::size_t>(64, bytes.size() - at));
            t38_core_send_data(core, T38_DATA_V21, T38_FIELD_HDLC_DATA, bytes.data() + at, n,
                               T38_PACKET_CATEGORY_CONTROL_DATA);
        }
        t38_core_send_data(core, T38_DATA_V21, end, nullptr, 0, T38_PACKET_CATEGORY_CONTROL_DATA);
    }
};

std::string read_all(int fd) {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    return got;
}

// The modem receiving over T.38, as a caller waiting for the answerer's
// first frame: frames too long for the engine's buffers to the program (an
// ECM frame of 256 bytes; a shorter one of DLEs, doubled on the way) must
// come as bad frames, not be written past the buffers' ends; a DIS
// offering ECM comes as it is (ECM frames go at high speed, not at V.21).
TEST(Channel, TakesT38FramesTheModemCanCarry) {
    std::vector<uint8_t> ecm_frame(4 + 256, 0x5a);
    ecm_frame[0] = 0xff;
    ecm_frame[1] = 0x03;
    ecm_frame[2] = 0x06;  // FCD
    std::vector<uint8_t> dle_frame(130, 0x10);
    dle_frame[0] = 0xff;
    dle_frame[1] = 0x03;
    const std::vector<uint8_t> dis = {0xff, 0x03, 0x80, 0x00, 0xce, 0xf4, 0x84};
    struct Case {
        const char* what;
        std::vector<uint8_t> frame;
        int end;
        const char* reply;  // the modem's verdict after the frame
        uint8_t ecm_byte;   // the DIS's capabilities byte as passed on
    } cases[] = {
        {"ECM frame of 256 bytes", ecm_frame, T38_FIELD_HDLC_FCS_OK, "ERROR", 0},
        {"ECM frame, ending the signal", ecm_frame, T38_FIELD_HDLC_FCS_OK_SIG_END, "ERROR", 0},
        {"frame of DLEs", dle_frame, T38_FIELD_HDLC_FCS_OK, "ERROR", 0},
        {"DIS offering ECM", dis, T38_FIELD_HDLC_FCS_OK, "OK", 0x84},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.channel.set_media(Media::t38);
        int program = ::open(f.channel.port().slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(program, 0);
        f.channel.tick();
        for (const char* command : {"AT+FCLASS=1\r", "ATD1\r"}) {
            ASSERT_EQ(::write(program, command, std::strlen(command)), static_cast<ssize_t>(std::strlen(command)));
            f.channel.tick();
        }
        f.channel.modem().connected();
        f.channel.tick();
        read_all(program);
        FarEnd far;
        far.frame(c.frame, c.end);
        uint16_t seq = 0;
        for (const auto& p : far.packets) f.channel.modem().t38_receive(p.data(), p.size(), seq++);
        f.channel.tick();
        std::string got = read_all(program);
        ::close(program);
        EXPECT_NE(got.find(c.reply), std::string::npos) << c.what << ": " << got.size() << " bytes";
        if (c.ecm_byte != 0) {
            std::size_t at = got.find(std::string("\xff\x03\x80", 3));
            ASSERT_NE(at, std::string::npos) << c.what;
            EXPECT_EQ(static_cast<uint8_t>(got[at + 6]), c.ecm_byte) << c.what;
        }
    }
}

// A far end's side of one call over T.38: its own packets, numbered from 0
// in UDPTL as every far end numbers them in every call.
struct FarCall {
    FarEnd far;
    UdptlEncoder udptl{0, 400};
    std::size_t sent = 0;
    // The answerer's DIS as it goes: the preamble, the frame, no signal.
    void dis() {
        t38_core_send_indicator(far.core, T38_IND_V21_PREAMBLE);
        far.frame({0xff, 0x03, 0x80, 0x00, 0xce, 0xf4, 0x80}, T38_FIELD_HDLC_FCS_OK_SIG_END);
        t38_core_send_indicator(far.core, T38_IND_NO_SIGNAL);
    }
    // A frame begun and never ended: the call drops in its middle.
    void cut_frame() {
        t38_core_send_indicator(far.core, T38_IND_V21_PREAMBLE);
        std::vector<uint8_t> half(40, 0x5a);
        half[0] = 0xff;
        half[1] = 0x03;
        for (uint8_t& b : half) b = bit_reverse8(b);
        t38_core_send_data(far.core, T38_DATA_V21, T38_FIELD_HDLC_DATA, half.data(), static_cast<int>(half.size()),
                           T38_PACKET_CATEGORY_CONTROL_DATA);
    }
    // What it made since the last time, to the channel, a tick each.
    void to(Channel& channel) {
        for (; sent < far.packets.size(); ++sent) {
            const auto& p = far.packets[sent];
            std::vector<uint8_t> datagram = udptl.encode(p.data(), p.size());
            channel.udptl_in(datagram.data(), datagram.size());
            channel.tick();
        }
    }
};

// The program's side: a receiver that keeps the port call after call, as
// kivorec -w does under kivod.
struct Program {
    Channel& channel;
    int fd = -1;
    explicit Program(Channel& c) : channel(c) {
        fd = ::open(channel.port().slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        channel.tick();
        say("AT+FCLASS=1\r");
    }
    ~Program() {
        if (fd >= 0) ::close(fd);
    }
    void say(const char* command) {
        EXPECT_EQ(::write(fd, command, std::strlen(command)), static_cast<ssize_t>(std::strlen(command)));
        for (int i = 0; i < 3; ++i) channel.tick();
    }
    std::string heard() {
        for (int i = 0; i < 3; ++i) channel.tick();
        return read_all(fd);
    }
};

std::size_t count_dis(const std::string& got) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = got.find(std::string("\xff\x03\x80\x00\xce\xf4\x80", 7), at)) != std::string::npos;
         ++at)
        ++n;
    return n;
}

// Call, end, call again on one channel whose program never closes the port
// (or that another program opens while the first call is being torn down):
// whatever the first call leaves behind, the second starts clean. The
// channel numbers its packets from 0 again, and so does the far end: its
// DIS must reach the program (not be dropped as late behind the first
// call's numbers), whole (not joined to a frame the first call cut off).
// A G.711 call after another plays its frames from its own first sequence
// number.
TEST(Channel, EveryCallStartsClean) {
    enum class Left { t38_numbers, cut_frame, playout, program_swapped, swapped_unseen };
    struct Case {
        const char* what;
        Left left;
        Media second;
        bool via_audio;  // the second call starts on G.711 and switches
    } cases[] = {
        {"T.38 packet numbers of a long first call", Left::t38_numbers, Media::t38, false},
        {"a frame cut off when the first call dropped", Left::cut_frame, Media::t38, false},
        {"audio frames waiting in the playout buffer", Left::playout, Media::audio, false},
        {"a program opening the port while the first call is torn down", Left::program_swapped, Media::t38, false},
        // As under kivod: the sender closes, the receiver opens during the
        // tear-down; the receiver is stopped and the next sender opens the
        // port before the channel looks again, so no close is seen; its
        // call reaches T.38 by a switch.
        {"a sender after a receiver, its opening unseen", Left::swapped_unseen, Media::t38, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        Channel& ch = f.channel;
        auto program = std::make_unique<Program>(ch);
        // The first call, dialled by the program.
        program->say("ATD1\r");
        if (c.left == Left::playout) {
            ch.set_media(Media::audio);
            ch.modem().connected();
            std::vector<uint8_t> frame(audio_frame_bytes, 0xd5);
            for (uint16_t seq = 40000; seq < 40003; ++seq) ch.audio_in(seq, frame.data(), frame.size());
        } else {
            ch.set_media(Media::t38);
            ch.modem().connected();
            program->heard();
            FarCall first;
            // The far end repeats its DIS, as one does that hears no answer.
            for (int i = 0; i < 6; ++i) first.dis();
            first.to(ch);
            EXPECT_GE(count_dis(program->heard()), 1u) << "the first call's DIS did not reach the program";
            if (c.left == Left::cut_frame) {
                first.cut_frame();
                first.to(ch);
            }
            if (c.left == Left::program_swapped || c.left == Left::swapped_unseen) {
                // The program hangs up and closes the port; the next opens it
                // at once, while the far end's last packets still come in.
                program->say("ATH0\r");
                program.reset();
                ch.tick();
                program = std::make_unique<Program>(ch);
                first.dis();
                first.to(ch);
            }
        }
        ch.set_media(Media::none);
        ch.modem().line_dropped();
        program->heard();
        if (c.left == Left::swapped_unseen) {
            auto next = std::make_unique<Program>(ch);
            program = std::move(next);
        }
        const Channel::Counts before = ch.counts();
        // The second call, dialled by the same program.
        FarCall second;
        program->say("ATD2\r");
        const std::size_t sent_before = f.out.udptl.size();
        ch.set_media(c.via_audio ? Media::audio : c.second);
        ch.modem().connected();
        if (c.via_audio) {
            for (int i = 0; i < 10; ++i) ch.tick();
            ch.set_media(c.second);
        }
        if (c.second == Media::audio) {
            std::vector<uint8_t> frame(audio_frame_bytes, 0xd5);
            for (uint16_t seq = 0; seq < 10; ++seq) {
                ch.audio_in(seq, frame.data(), frame.size());
                ch.tick();
            }
            EXPECT_EQ(ch.counts().audio_refused, before.audio_refused);
            EXPECT_EQ(ch.counts().audio_lost, before.audio_lost);
            continue;
        }
        program->heard();
        // The modem's first packets of the call (its calling tone) are
        // numbered from 0 again.
        if (!c.via_audio) {
            ASSERT_GT(f.out.udptl.size(), sent_before);
            UdptlPacket p;
            ASSERT_EQ(decode_udptl(f.out.udptl[sent_before].data(), f.out.udptl[sent_before].size(), 1500, p),
                      UdptlError::none);
            EXPECT_EQ(p.seq, 0);
        }
        second.dis();
        second.to(ch);
        std::string got = program->heard();
        EXPECT_EQ(count_dis(got), 1u) << "the second call's DIS did not reach the program whole";
        EXPECT_EQ(got.find("ERROR"), std::string::npos);
    }
}

}  // namespace
}  // namespace kivo::sip

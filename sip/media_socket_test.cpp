// A channel's media sockets on the line's loop: RTP and UDPTL go to the
// far end agreed, and only datagrams from that address and port (and, for
// RTP, of the payload type agreed) are taken; a stranger's are dropped.
// The socket of the media in use is read on the tick, all that waits at
// once and no more than a bound; the other stays on the loop. Both take
// ports of the range a firewall opens.
#include "sip/media_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "sip/sip_stack.h"

namespace kivo::sip {
namespace {

struct Received {
    std::vector<std::vector<uint8_t>> audio, udptl;
    std::vector<uint16_t> seqs;
};

std::unique_ptr<MediaSocket> socket_for(Received& r) {
    auto s = std::make_unique<MediaSocket>(
        [&r](uint16_t seq, const uint8_t* p, std::size_t n) {
            r.seqs.push_back(seq);
            r.audio.emplace_back(p, p + n);
        },
        [&r](const uint8_t* p, std::size_t n) { r.udptl.emplace_back(p, p + n); });
    std::string error;
    EXPECT_TRUE(s->open("127.0.0.1", error)) << error;
    return s;
}

NegotiatedMedia far(MediaKind kind, int port) {
    NegotiatedMedia m;
    m.kind = kind;
    m.address = "127.0.0.1";
    m.port = port;
    m.payload_type = 8;
    return m;
}

// Sends bytes to port on loopback from a socket of its own.
void send_from_stranger(int port, const std::vector<uint8_t>& bytes) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::close(fd);
}

// Runs the loop for a few ticks, calling step on the first; each tick
// reads the sockets as the line does.
void run_loop(const std::function<void()>& step, std::vector<MediaSocket*> read = {}) {
    int ticks = 0;
    SipStack::run([&] {
        for (MediaSocket* s : read) s->receive();
        if (ticks == 0) step();
        if (++ticks == 5) SipStack::stop();
    });
}

TEST(MediaSocket, BothSocketsTakePortsOfTheRange) {
    SipStack stack(SipHandlers{});
    // Room for two calls, three ports each.
    const int low = 41000 + static_cast<int>(::getpid() % 1000) * 8, high = low + 7;
    std::vector<std::unique_ptr<MediaSocket>> sockets;
    std::string error;
    for (int i = 0; i < 2; ++i) {
        sockets.push_back(std::make_unique<MediaSocket>(nullptr, nullptr));
        ASSERT_TRUE(sockets.back()->open("127.0.0.1", error, low, high)) << error;
        const int audio = sockets.back()->audio_port(), udptl = sockets.back()->udptl_port();
        EXPECT_TRUE(audio >= low && audio <= high && audio % 2 == 0) << audio;
        EXPECT_TRUE(udptl >= low && udptl <= high) << udptl;
        EXPECT_NE(audio, udptl);
    }
}

TEST(MediaSocket, OnlyTheFarEndAgreedIsHeard) {
    SipStack stack(SipHandlers{});  // sets libre up for the sockets
    Received ra, rb;
    auto a = socket_for(ra);
    auto b = socket_for(rb);
    a->use(far(MediaKind::t38, b->udptl_port()));
    b->use(far(MediaKind::t38, a->udptl_port()));
    const std::vector<uint8_t> datagram = {0, 1, 2, 3};
    run_loop(
        [&] {
            a->send_udptl(datagram.data(), datagram.size());
            send_from_stranger(b->udptl_port(), {9, 9, 9});
            send_from_stranger(b->audio_port(), std::vector<uint8_t>(172, 0x80));
        },
        {b.get()});
    ASSERT_EQ(rb.udptl.size(), 1u);
    EXPECT_EQ(rb.udptl[0], datagram);
    EXPECT_TRUE(rb.audio.empty());
    EXPECT_EQ(b->strangers(), 2);

    // Audio: RTP with the payload type agreed, numbered; a switch back to
    // no media drops what still comes.
    a->use(far(MediaKind::audio, b->audio_port()));
    b->use(far(MediaKind::audio, a->audio_port()));
    const std::vector<uint8_t> frame(160, 0xd5);
    run_loop(
        [&] {
            a->send_audio(frame.data(), frame.size());
            a->send_audio(frame.data(), frame.size());
        },
        {b.get()});
    ASSERT_EQ(rb.audio.size(), 2u);
    EXPECT_EQ(rb.audio[1], frame);
    EXPECT_EQ(static_cast<uint16_t>(rb.seqs[1] - rb.seqs[0]), 1);
    b->use(NegotiatedMedia{});
    run_loop([&] { a->send_audio(frame.data(), frame.size()); }, {b.get()});
    EXPECT_EQ(rb.audio.size(), 2u);
    EXPECT_EQ(b->strangers(), 3);
}

TEST(MediaSocket, TheMediaInUseAreReadOnTheTickAllAtOnceWithinABound) {
    SipStack stack(SipHandlers{});
    Received ra, rb;
    auto a = socket_for(ra);
    auto b = socket_for(rb);
    a->use(far(MediaKind::audio, b->audio_port()));
    b->use(far(MediaKind::audio, a->audio_port()));
    // The loop alone does not read the socket of the media in use.
    const std::vector<uint8_t> frame(160, 0xd5);
    constexpr int sent = 100;
    run_loop([&] {
        for (int i = 0; i < sent; ++i) a->send_audio(frame.data(), frame.size());
    });
    EXPECT_TRUE(rb.audio.empty());
    EXPECT_EQ(b->strangers(), 0);
    // A tick takes what waits, in order, up to its bound; the next the rest.
    b->receive();
    const std::size_t first = rb.audio.size();
    EXPECT_GE(first, 16u);
    EXPECT_LT(first, static_cast<std::size_t>(sent));
    b->receive();
    ASSERT_EQ(rb.audio.size(), static_cast<std::size_t>(sent));
    for (int i = 1; i < sent; ++i) EXPECT_EQ(static_cast<uint16_t>(rb.seqs[i] - rb.seqs[i - 1]), 1) << i;

    // On a switch to T.38 the audio socket goes back to the loop: what
    // still waits there, and what comes after, is dropped.
    a->send_audio(frame.data(), frame.size());
    b->use(far(MediaKind::t38, a->udptl_port()));
    a->use(far(MediaKind::t38, b->udptl_port()));
    send_from_stranger(b->audio_port(), std::vector<uint8_t>(172, 0x80));
    const std::vector<uint8_t> datagram = {0, 1, 2, 3};
    run_loop([&] { a->send_udptl(datagram.data(), datagram.size()); }, {b.get()});
    EXPECT_EQ(rb.audio.size(), static_cast<std::size_t>(sent));
    EXPECT_EQ(b->strangers(), 2);
    ASSERT_EQ(rb.udptl.size(), 1u);
    EXPECT_EQ(rb.udptl[0], datagram);
}

// RTP as it may come from the far end: only version 2 with the payload
// type agreed and a payload after the header and whatever it announces.
TEST(MediaSocket, OnlyWholeRtpOfThePayloadTypeAgreedIsHeard) {
    Received r;
    MediaSocket s(
        [&r](uint16_t seq, const uint8_t* p, std::size_t n) {
            r.seqs.push_back(seq);
            r.audio.emplace_back(p, p + n);
        },
        [&r](const uint8_t* p, std::size_t n) { r.udptl.emplace_back(p, p + n); });
    s.use(far(MediaKind::audio, 40000));
    const std::vector<uint8_t> header = {0x80, 8, 0x12, 0x34, 0, 0, 0, 0, 1, 2, 3, 4};
    auto with = [&](std::vector<uint8_t> head, std::size_t payload) {
        head.insert(head.end(), payload, 0xd5);
        return head;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> datagram;
        bool from_far_end;
        std::size_t heard;  // payload bytes handed on; 0 for none
        long strangers;
    };
    std::vector<uint8_t> two_sources = header;
    two_sources[0] = 0x82;
    std::vector<uint8_t> extension = header;
    extension[0] = 0x90;
    const std::vector<uint8_t> extension_words = {0xbe, 0xde, 0, 1, 9, 9, 9, 9};
    std::vector<uint8_t> long_extension = extension;
    long_extension.insert(long_extension.end(), {0xbe, 0xde, 0x10, 0});
    std::vector<uint8_t> pcmu = header;
    pcmu[1] = 0;
    std::vector<uint8_t> version1 = header;
    version1[0] = 0x40;
    std::vector<uint8_t> with_extension = extension;
    with_extension.insert(with_extension.end(), extension_words.begin(), extension_words.end());
    const Case cases[] = {
        {"a frame", with(header, 160), true, 160, 0},
        {"from a stranger", with(header, 160), false, 0, 1},
        {"of another payload type", with(pcmu, 160), true, 0, 1},
        {"empty", {}, true, 0, 0},
        {"a header cut short", {0x80, 8, 0, 1, 0, 0}, true, 0, 0},
        {"a header alone", header, true, 0, 0},
        {"of version 1", with(version1, 160), true, 0, 0},
        {"sources announced, not there", with(two_sources, 4), true, 0, 0},
        {"sources skipped", with(two_sources, 168), true, 160, 0},
        {"an extension skipped", with(with_extension, 160), true, 160, 0},
        {"an extension longer than the datagram", with(long_extension, 60), true, 0, 0},
        {"longer than any taken", with(header, 2100), true, 0, 0},
    };
    long strangers = 0;
    for (const Case& c : cases) {
        r = Received{};
        std::vector<uint8_t> bytes = c.datagram;
        s.take(true, c.from_far_end, bytes.data(), bytes.size());
        strangers += c.strangers;
        EXPECT_EQ(s.strangers(), strangers) << c.what;
        if (c.heard == 0) {
            EXPECT_TRUE(r.audio.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(r.audio.size(), 1u) << c.what;
        EXPECT_EQ(r.audio[0], std::vector<uint8_t>(c.heard, 0xd5)) << c.what;
        EXPECT_EQ(r.seqs[0], 0x1234) << c.what;
    }
    // Not in use: UDPTL, even from the far end's address, is dropped.
    std::vector<uint8_t> udptl = {0, 1, 2, 3};
    s.take(false, true, udptl.data(), udptl.size());
    EXPECT_TRUE(r.udptl.empty());
    EXPECT_EQ(s.strangers(), strangers + 1);
}

}  // namespace
}  // namespace kivo::sip

// A channel's media sockets on the line's loop: RTP and UDPTL go to the
// far end agreed, and only datagrams from that address and port (and, for
// RTP, of the payload type agreed) are taken; a stranger's are dropped.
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

// Runs the loop for a few ticks, calling step on the first.
void run_loop(const std::function<void()>& step) {
    int ticks = 0;
    SipStack::run([&] {
        if (ticks == 0) step();
        if (++ticks == 5) SipStack::stop();
    });
}

TEST(MediaSocket, OnlyTheFarEndAgreedIsHeard) {
    SipStack stack(SipHandlers{});  // sets libre up for the sockets
    Received ra, rb;
    auto a = socket_for(ra);
    auto b = socket_for(rb);
    a->use(far(MediaKind::t38, b->udptl_port()));
    b->use(far(MediaKind::t38, a->udptl_port()));
    const std::vector<uint8_t> datagram = {0, 1, 2, 3};
    run_loop([&] {
        a->send_udptl(datagram.data(), datagram.size());
        send_from_stranger(b->udptl_port(), {9, 9, 9});
        send_from_stranger(b->audio_port(), std::vector<uint8_t>(172, 0x80));
    });
    ASSERT_EQ(rb.udptl.size(), 1u);
    EXPECT_EQ(rb.udptl[0], datagram);
    EXPECT_TRUE(rb.audio.empty());
    EXPECT_EQ(b->strangers(), 2);

    // Audio: RTP with the payload type agreed, numbered; a switch back to
    // no media drops what still comes.
    a->use(far(MediaKind::audio, b->audio_port()));
    b->use(far(MediaKind::audio, a->audio_port()));
    const std::vector<uint8_t> frame(160, 0xd5);
    run_loop([&] {
        a->send_audio(frame.data(), frame.size());
        a->send_audio(frame.data(), frame.size());
    });
    ASSERT_EQ(rb.audio.size(), 2u);
    EXPECT_EQ(rb.audio[1], frame);
    EXPECT_EQ(static_cast<uint16_t>(rb.seqs[1] - rb.seqs[0]), 1);
    b->use(NegotiatedMedia{});
    run_loop([&] { a->send_audio(frame.data(), frame.size()); });
    EXPECT_EQ(rb.audio.size(), 2u);
    EXPECT_EQ(b->strangers(), 3);
}

}  // namespace
}  // namespace kivo::sip

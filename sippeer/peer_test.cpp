#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sippeer/lossy_link.h"
#include "sippeer/rtp_payload.h"
#include "sippeer/session_description.h"

namespace kivo::sippeer {
namespace {

// The share lost over a long run is the rate asked for, whether losses
// come alone or in bursts, and every run of losses is made of whole bursts.
TEST(LossDraw, RateAndBursts) {
    const struct {
        double loss;
        int burst;
    } cases[] = {{0, 1}, {0.01, 1}, {0.05, 1}, {0.10, 1}, {0.01, 3}, {0.05, 3}, {1, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.loss) + " in bursts of " + std::to_string(c.burst));
        std::mt19937 random(11);
        LossDraw draw(c.loss, c.burst, random);
        const int n = 300000;
        int lost = 0, run = 0;
        for (int i = 0; i < n; ++i) {
            if (draw.lose()) {
                ++lost, ++run;
                continue;
            }
            EXPECT_EQ(run % c.burst, 0) << "a burst cut short";
            run = 0;
        }
        EXPECT_NEAR(static_cast<double>(lost) / n, c.loss, 0.1 * c.loss + 0.001);
    }
}

// With jitter every datagram still arrives once, no later than the jitter
// allows, and the ones that were not lost are the ones sent.
TEST(LossyLink, JitterDelaysWithinBoundAndKeepsAll) {
    std::vector<std::pair<int, uint64_t>> arrived;  // datagram, time
    uint64_t now = 0;
    LossyLink link(0.05, 1, 60, 3, [&](const uint8_t* d, std::size_t n) {
        ASSERT_EQ(n, 1u);
        arrived.emplace_back(d[0], now);
    });
    std::vector<uint64_t> sent_at(200);
    for (now = 0; now < 5000; ++now) {
        if (now % 20 == 0 && now / 20 < 200) {
            uint8_t b = static_cast<uint8_t>(now / 20);
            sent_at[b] = now;
            link.send(&b, 1, now);
        }
        link.release(now);
    }
    EXPECT_EQ(static_cast<long>(arrived.size()), link.sent());
    EXPECT_EQ(link.sent() + link.dropped(), 200);
    EXPECT_GT(link.dropped(), 0);
    std::vector<int> seen(200, 0);
    bool reordered = false;
    for (std::size_t i = 0; i < arrived.size(); ++i) {
        auto [b, at] = arrived[i];
        EXPECT_EQ(++seen[b], 1);
        EXPECT_LE(at - sent_at[b], 60u);
        if (i > 0 && arrived[i - 1].first > b) reordered = true;
    }
    EXPECT_TRUE(reordered) << "jitter of three frames never reordered";
}

TEST(SessionDescription, ReadsOffersAndAnswers) {
    const std::string offer =
        "v=0\r\no=- 1 2 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
        "m=audio 4000 RTP/AVP 101 0 8\r\na=rtpmap:101 telephone-event/8000\r\n"
        "m=image 4002 udptl t38\r\nc=IN IP4 10.0.0.2\r\na=T38FaxVersion:1\r\na=T38FaxMaxDatagram:320\r\n"
        "m=video 0 RTP/AVP 96\r\n";
    SessionDescription d;
    std::string error;
    ASSERT_TRUE(read_sdp(offer, d, error)) << error;
    ASSERT_EQ(d.media.size(), 3u);
    const MediaLine* audio = d.usable(MediaKind::audio);
    const MediaLine* t38 = d.usable(MediaKind::t38);
    ASSERT_TRUE(audio && t38);
    EXPECT_EQ(audio->address, "10.0.0.1");
    EXPECT_EQ(audio->port, 4000);
    EXPECT_EQ(audio->audio_payload, 0) << "the first G.711 format offered";
    EXPECT_EQ(t38->address, "10.0.0.2") << "the media's own connection line wins";
    EXPECT_EQ(t38->max_datagram, 320);
    EXPECT_EQ(t38->t38_version, 1);

    // An answer refusing T.38 with port 0, and audio with no G.711.
    ASSERT_TRUE(read_sdp("v=0\nc=IN IP4 1.2.3.4\nm=image 0 udptl t38\nm=audio 5000 RTP/AVP 18\n", d, error));
    EXPECT_EQ(d.usable(MediaKind::t38), nullptr);
    EXPECT_EQ(d.usable(MediaKind::audio), nullptr);
}

TEST(SessionDescription, RefusesMalformed) {
    const std::string head = "v=0\r\nc=IN IP4 1.2.3.4\r\n";
    const std::string cases[] = {
        head + "m=audio 70000 RTP/AVP 8\r\n",
        head + "m=audio 4x00 RTP/AVP 8\r\n",
        head + "m=audio 4000\r\n",
        head + "m=audio 4000 RTP/AVP 8\r\nc=IN IP6 ::1\r\n",
        head + "m=audio 4000 RTP/AVP 8\rm=x\r\n",  // a carriage return inside a field
        head +
            [] {
                std::string many;
                for (int i = 0; i < 9; ++i) many += "m=audio 4000 RTP/AVP 8\r\n";
                return many;
            }(),
        head + "a=" + std::string(max_sdp_bytes, 'x') + "\r\n",
        head +
            [] {
                std::string lines;
                for (int i = 0; i < 300; ++i) lines += "a=x\r\n";
                return lines;
            }(),
    };
    for (const std::string& text : cases) {
        SessionDescription d;
        std::string error;
        EXPECT_FALSE(read_sdp(text, d, error)) << text.substr(0, 80);
        EXPECT_FALSE(error.empty());
    }
}

// An answer keeps the offer's media lines in their order, the refused
// ones as the far end wrote them with port 0.
TEST(SessionDescription, AnswerKeepsTheOffersLines) {
    std::vector<LocalMedia> answer(2);
    answer[0] = {MediaKind::audio, 0, "audio", "RTP/AVP", "0 8", 8};
    answer[1] = {MediaKind::t38, 6000, "", "", "", -1};
    SessionDescription d;
    std::string error;
    ASSERT_TRUE(read_sdp(write_sdp("127.0.0.1", 3, answer), d, error)) << error;
    ASSERT_EQ(d.media.size(), 2u);
    EXPECT_EQ(d.media[0].port, 0);
    EXPECT_EQ(d.media[0].formats, "0 8");
    ASSERT_NE(d.usable(MediaKind::t38), nullptr);
    EXPECT_EQ(d.usable(MediaKind::t38)->port, 6000);
    EXPECT_EQ(d.usable(MediaKind::t38)->max_datagram, 400);
}

TEST(RtpPayload, FindsThePayloadOrRefuses) {
    std::vector<uint8_t> p(12 + 160, 0x55);
    write_rtp_header(p.data(), 8, 0x1234, 160, 7);
    RtpPayload r;
    ASSERT_TRUE(read_rtp(p.data(), p.size(), r));
    EXPECT_EQ(r.type, 8);
    EXPECT_EQ(r.seq, 0x1234);
    EXPECT_EQ(r.start, 12u);
    EXPECT_EQ(r.length, 160u);

    // A source, an extension of one word and 4 bytes of padding.
    std::vector<uint8_t> q = {0xb1, 0, 0, 1, 0, 0, 0, 0, 0, 0,    0, 0, 9, 9, 9,
                              9,    0, 0, 0, 1, 5, 5, 5, 5, 0xaa, 0, 0, 0, 4};
    ASSERT_TRUE(read_rtp(q.data(), q.size(), r));
    EXPECT_EQ(r.start, 24u);
    EXPECT_EQ(r.length, 1u);

    const std::vector<std::vector<uint8_t>> bad = {
        {0x80, 8, 0, 1},                                            // short of a header
        {0x40, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1},                 // version 1
        {0x81, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1},                 // a source past the end
        {0x90, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff},  // an extension past the end
        {0xa0, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 9},           // padding longer than the payload
        {0xa0, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0},           // padding of none
    };
    for (const auto& b : bad) EXPECT_FALSE(read_rtp(b.data(), b.size(), r)) << int(b[0]);
}

}  // namespace
}  // namespace kivo::sippeer

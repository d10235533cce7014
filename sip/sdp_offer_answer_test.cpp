// Offers and answers of a fax call's media: what we offer, which of a far
// end's offers we take and how we answer, and how the far end's values
// are checked (out of range ones are not taken).
#include "sip/sdp_offer_answer.h"

#include <gtest/gtest.h>

namespace kivo::sip {
namespace {

// Fixed ports (audio 40000, UDPTL 40002) let the checks below look for "m=audio 40000" and
// "m=image 40002" in our descriptions. max_datagram keeps its default of 1400.
LocalMedia local(bool t38) {
    LocalMedia l;
    l.address = "127.0.0.1";
    l.audio_port = 40000;
    l.udptl_port = 40002;
    l.t38 = t38;
    return l;
}

const std::string head = "v=0\r\no=far 1 1 IN IP4 10.0.0.9\r\ns=-\r\nc=IN IP4 10.0.0.9\r\nt=0 0\r\n";
// Lists mu-law (0) before A-law (8), with telephone-event 101 beside them. A taken audio offer
// therefore picks payload 0 with alaw false.
const std::string audio_line = "m=audio 5004 RTP/AVP 0 8 101\r\na=rtpmap:101 telephone-event/8000\r\n";
// T.38 at port 5006, version 1, a 320-byte datagram, redundancy, fill bit removal and transferred
// TCF. These are the values FarT38ValuesChecked's first case expects back.
const std::string image_line =
    "m=image 5006 udptl t38\r\na=T38FaxVersion:1\r\na=T38FaxMaxDatagram:320\r\na=T38FaxUdpEC:t38UDPRedundancy\r\n"
    "a=T38FaxFillBitRemoval\r\na=T38FaxRateManagement:transferredTCF\r\n";

// The audio offer puts PCMA (8) before PCMU (0) and carries no comfort noise. The T.38 offer is
// image-only, with no audio line left beside it.
TEST(SdpOfferAnswer, OurOffers) {
    SdpNegotiation n(local(true));
    const std::string audio = n.offer(MediaKind::audio);
    EXPECT_NE(audio.find("m=audio 40000 RTP/AVP 8 0\r\n"), std::string::npos) << audio;
    EXPECT_NE(audio.find("c=IN IP4 127.0.0.1"), std::string::npos);
    EXPECT_EQ(audio.find("CN/"), std::string::npos);
    const std::string image = n.offer(MediaKind::t38);
    EXPECT_NE(image.find("m=image 40002 udptl t38\r\n"), std::string::npos) << image;
    EXPECT_NE(image.find("a=T38FaxRateManagement:transferredTCF"), std::string::npos);
    EXPECT_NE(image.find("a=T38FaxUdpEC:t38UDPRedundancy"), std::string::npos);
    EXPECT_EQ(image.find("m=audio"), std::string::npos);
}

// A far end's offer: what is taken, the answer's media lines, the values.
TEST(SdpOfferAnswer, AnswersTable) {
    // kind none means the offer is refused; port, alaw and payload_type are then not checked. port
    // is the far end's port from the m line that was taken.
    struct Case {
        const char* what;
        bool t38;
        std::string offer;
        MediaKind kind;  // none: refused
        const char* in_answer;
        int port;
        bool alaw;
        int payload_type;
    };
    // Lines not taken are answered with port 0: audio when T.38 is taken, image when T.38 is off,
    // and video beside audio. "A-law by name" maps dynamic payload 96 to PCMA, giving alaw true
    // and payload_type 96.
    const Case cases[] = {
        {"T.38 at once", true, head + image_line, MediaKind::t38, "m=image 40002 udptl t38", 5006, true, 8},
        {"both, T.38 taken", true, head + audio_line + image_line, MediaKind::t38, "m=audio 0 RTP/AVP", 5006, true, 8},
        {"both, T.38 off", false, head + audio_line + image_line, MediaKind::audio, "m=image 0 udptl", 5004, false, 0},
        {"T.38 only, off", false, head + image_line, MediaKind::none, "", 0, true, 0},
        {"mu-law first", true, head + audio_line, MediaKind::audio, "m=audio 40000 RTP/AVP 0\r\n", 5004, false, 0},
        {"A-law by name", true, head + "m=audio 5004 RTP/AVP 96\r\na=rtpmap:96 PCMA/8000\r\n", MediaKind::audio,
         "m=audio 40000 RTP/AVP", 5004, true, 96},
        {"no G.711", true, head + "m=audio 5004 RTP/AVP 18\r\n", MediaKind::none, "", 0, true, 0},
        {"video beside", true, head + "m=video 5008 RTP/AVP 31\r\n" + audio_line, MediaKind::audio, "m=video 0 RTP/AVP",
         5004, false, 0},
        {"audio port 0", true, head + "m=audio 0 RTP/AVP 8\r\n", MediaKind::none, "", 0, true, 0},
        {"no address", true, "v=0\r\no=far 1 1 IN IP4 10.0.0.9\r\ns=-\r\nt=0 0\r\nm=audio 5004 RTP/AVP 8\r\n",
         MediaKind::none, "", 0, true, 0},
        {"image on RTP", true, head + "m=image 5006 RTP/AVP t38\r\n", MediaKind::none, "", 0, true, 0},
        {"not SDP", true, "hello\r\n", MediaKind::none, "", 0, true, 0},
        {"empty", true, "", MediaKind::none, "", 0, true, 0},
        {"cut", true, (head + audio_line).substr(0, 70), MediaKind::none, "", 0, true, 0},
    };
    // A fresh negotiation for each case, so no earlier offer or answer carries over.
    for (const Case& c : cases) {
        SdpNegotiation n(local(c.t38));
        std::string answer, error;
        NegotiatedMedia m;
        const bool ok = n.answer(c.offer, answer, m, error);
        EXPECT_EQ(ok, c.kind != MediaKind::none) << c.what << ": " << error;
        EXPECT_EQ(m.kind, c.kind) << c.what;
        // A refusal must carry a reason on one line, since the caller logs it as is. Nothing else
        // about a refused offer is checked.
        if (!ok) {
            EXPECT_FALSE(error.empty()) << c.what;
            EXPECT_EQ(error.find('\n'), std::string::npos) << c.what;
            continue;
        }
        EXPECT_NE(answer.find(c.in_answer), std::string::npos) << c.what << ":\n" << answer;
        EXPECT_EQ(m.address, "10.0.0.9") << c.what;
        EXPECT_EQ(m.port, c.port) << c.what;
        if (m.kind == MediaKind::audio) {
            EXPECT_EQ(m.alaw, c.alaw) << c.what;
            EXPECT_EQ(m.payload_type, c.payload_type) << c.what;
        }
    }
}

// Out-of-range far values fall back rather than fail. Version 9 or -1 gives 0. A datagram of 5 is
// raised to 48 and 65535 is lowered to 1400, while 99999999999 and "12x" keep the default of 400.
TEST(SdpOfferAnswer, FarT38ValuesChecked) {
    struct Case {
        std::string attributes;
        int version, max_datagram;
        bool redundancy, fill, transferred;
    };
    // A missing T38FaxUdpEC keeps redundancy on, and a missing T38FaxRateManagement keeps
    // transferred TCF. localTCF turns transferred TCF off, and "T38FaxFillBitRemoval:0" reads as
    // off.
    const Case cases[] = {
        {"a=T38FaxVersion:1\r\na=T38FaxMaxDatagram:320\r\na=T38FaxFillBitRemoval\r\n", 1, 320, true, true, true},
        {"a=T38FaxVersion:9\r\na=T38FaxMaxDatagram:5\r\na=T38FaxUdpEC:t38UDPNoEC\r\n", 0, 48, false, false, true},
        {"a=T38FaxVersion:-1\r\na=T38FaxMaxDatagram:99999999999\r\na=T38FaxRateManagement:localTCF\r\n", 0, 400, true,
         false, false},
        {"a=T38FaxMaxDatagram:65535\r\na=T38FaxFillBitRemoval:0\r\n", 0, 1400, true, false, true},
        {"a=T38FaxVersion:\r\na=T38FaxMaxDatagram:12x\r\n", 0, 400, true, false, true},
    };
    for (const Case& c : cases) {
        SdpNegotiation n(local(true));
        std::string answer, error;
        NegotiatedMedia m;
        ASSERT_TRUE(n.answer(head + "m=image 5006 udptl t38\r\n" + c.attributes, answer, m, error)) << error;
        EXPECT_EQ(m.t38_version, c.version) << c.attributes;
        EXPECT_EQ(m.max_datagram, c.max_datagram) << c.attributes;
        EXPECT_EQ(m.redundancy, c.redundancy) << c.attributes;
        EXPECT_EQ(m.fill_bit_removal, c.fill) << c.attributes;
        EXPECT_EQ(m.transferred_tcf, c.transferred) << c.attributes;
    }
}

// Answers to our offers: taken, refused (port 0 or no answer line), or
// malformed.
TEST(SdpOfferAnswer, AnswersToOurOffers) {
    struct Case {
        MediaKind offered;
        std::string answer;
        MediaKind kind;
    };
    // Refusals: a T.38 answer with port 0, an audio line answering a T.38 offer, two image lines,
    // payload 3 (not G.711), an unreadable "v=1", and 9000 bytes, which is over max_description.
    const Case cases[] = {
        {MediaKind::audio, head + "m=audio 5004 RTP/AVP 8\r\n", MediaKind::audio},
        {MediaKind::t38, head + "m=image 5006 udptl t38\r\n", MediaKind::t38},
        {MediaKind::t38, head + "m=image 0 udptl t38\r\n", MediaKind::none},
        {MediaKind::t38, head + "m=audio 5004 RTP/AVP 8\r\n", MediaKind::none},
        {MediaKind::t38, head + "m=image 5006 udptl t38\r\nm=image 5008 udptl t38\r\n", MediaKind::none},
        {MediaKind::audio, head + "m=audio 5004 RTP/AVP 3\r\n", MediaKind::none},
        {MediaKind::audio, "v=1\r\n", MediaKind::none},
        {MediaKind::audio, std::string(9000, 'a'), MediaKind::none},
    };
    for (const Case& c : cases) {
        SdpNegotiation n(local(true));
        // take_answer reads against the last offer made, so each case offers first.
        ASSERT_FALSE(n.offer(c.offered).empty());
        NegotiatedMedia m;
        std::string error;
        EXPECT_EQ(n.take_answer(c.answer, m, error), c.kind != MediaKind::none) << c.answer.substr(0, 200);
        EXPECT_EQ(m.kind, c.kind) << c.answer.substr(0, 200);
        if (c.kind == MediaKind::none) {
            EXPECT_FALSE(error.empty());
        }
    }
    // With no offer made, there is nothing to take an answer for, so even a valid audio answer
    // fails.
    SdpNegotiation none(local(true));
    NegotiatedMedia m;
    std::string error;
    EXPECT_FALSE(none.take_answer(head + "m=audio 5004 RTP/AVP 8\r\n", m, error));
}

}  // namespace
}  // namespace kivo::sip

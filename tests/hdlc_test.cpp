// Control frames through the scripted Class 1 modem: what goes out, what is
// stored, and the differences between kivosend's and kivorec's routines.
#include "modem/hdlc.h"

#include <gtest/gtest.h>

#include <string>

#include "modem/modem.h"
#include "modem/serial.h"
#include "modem/timer.h"
#include "support/frame_bytes.h"
#include "support/scripted_modem.h"

namespace kivo {
namespace {

using test::bytes;
using test::frame_of;
using test::octets_of;

class Hdlc : public ::testing::Test {
protected:
    void SetUp() override {
        serial_select_port(m.port, 2, 3, 6);
        ASSERT_EQ(serial_open(m.port), 1);
    }
    test::ScriptedModem modem;
    ModemSession m{send_modem_policy};
};

TEST(HdlcTables, FrameCodesAndModulations) {
    HdlcFrame dis = frame_of(bytes({0xFF, 0x13, 0x80, 0x00}));
    EXPECT_EQ(hdlc_frame_code(dis), fcf_dis);
    EXPECT_TRUE(hdlc_is_final(dis));
    HdlcFrame copy;
    EXPECT_EQ(hdlc_copy_frame(copy, dis), 0x80);
    EXPECT_EQ(octets_of(copy), octets_of(dis));
    EXPECT_EQ(hdlc_frame_code(HdlcFrame{}), 0);

    const struct {
        const char* list;
        std::uint16_t mask;
    } lists[] = {
        {"3,24,48,72,73,74,96,97,98,121,122,145,146", 0x7FFF},
        {"3,24,48,72,96", 0x004F},
        {"121", 0x0600},                   // one code, two rows
        {" 24, +48,-72,x,0,96z", 0x0046},  // blanks and signs; junk adds nothing
        {"99999999999999,24", 0x0002},
        {"", 0},
    };
    for (const auto& l : lists) EXPECT_EQ(speed_mask_from_list(l.list), l.mask) << l.list;
}

TEST_F(Hdlc, TsiThenDcsShareOneFrameModeAndDleIsDoubled) {
    HdlcLink link(m);
    modem.on("AT+FTH=3", "\r\nCONNECT\r\n");
    modem.on_data_end("\r\nCONNECT\r\n");  // after the non-final TSI
    modem.on_data_end("\r\nOK\r\n");       // after the final DCS
    HdlcFrame tsi = frame_of(bytes({0xFF, 0x13, 0x43, '1', 0x10, '2'}));
    HdlcFrame dcs = frame_of(bytes({0xFF, 0x03, 0x83, 0x00, 0x42, 0xA0, 0x00}));
    EXPECT_EQ(hdlc_send_frame(link, tsi, false, 600), 1);
    EXPECT_EQ(link.last_frame_reply, reply_connect);
    EXPECT_EQ(tsi.length, 6);  // the doubling is not counted
    EXPECT_EQ(hdlc_send_frame(link, dcs, true, 600), 1);
    EXPECT_EQ(link.last_frame_reply, reply_ok);
    EXPECT_EQ(modem.take_sent(), "AT+FTH=3\r" + bytes({0xFF, 0x03, 0x43, '1', 0x10, 0x10, '2', 0x10, 0x03}) +
                                     bytes({0xFF, 0x13, 0x83, 0x00, 0x42, 0xA0, 0x00, 0x10, 0x03}));

    // After a final frame the next one needs frame mode again.
    modem.on("AT+FTH=3", "\r\nCONNECT\r\n");
    modem.on_data_end("\r\nOK\r\n");
    HdlcFrame mps = frame_of(bytes({0xFF, 0x13, 0x4F}));
    EXPECT_EQ(hdlc_send_frame(link, mps, true, 700), 1);
    EXPECT_EQ(modem.take_sent(), "AT+FTH=3\r" + bytes({0xFF, 0x13, 0x4F, 0x10, 0x03}));
}

TEST_F(Hdlc, SendFailures) {
    HdlcFrame mps = frame_of(bytes({0xFF, 0x13, 0x4F}));
    {
        HdlcLink link(m);  // the modem refuses frame mode: nothing of the frame goes out
        modem.on("AT+FTH=3", "\r\nERROR\r\n");
        EXPECT_EQ(hdlc_send_frame(link, mps, true, 700), 0);
        EXPECT_EQ(link.last_frame_reply, reply_error);
        EXPECT_EQ(modem.take_sent(), "AT+FTH=3\r");
    }
    {
        HdlcLink link(m);  // no answer after the frame
        modem.on("AT+FTH=3", "\r\nCONNECT\r\n");
        const std::uint64_t t0 = modem.now();
        EXPECT_EQ(hdlc_send_frame(link, mps, true, 700), 0);
        EXPECT_EQ(link.last_frame_reply, reply_timeout);
        EXPECT_GE(modem.now() - t0, 600u);
        EXPECT_TRUE(link.tx_needs_fth);
    }
    {
        HdlcLink link(m);  // a transmitter that takes nothing: given up at the time-out
        link.tx_needs_fth = false;
        modem.set_accepting(false);
        const std::uint64_t t0 = modem.now();
        EXPECT_EQ(hdlc_send_frame(link, mps, true, 500), 0);
        EXPECT_LE(modem.now() - t0, 502u);
        modem.set_accepting(true);
    }
}

TEST_F(Hdlc, ReceiveDisAfterDialling) {
    HdlcLink link(m);
    HdlcFrame rx;
    // The modem is already receiving the first frame: no command for it.
    modem.send(
        "\r\nCONNECT\r\n" + bytes({0xFF, 0x13, 0x80, 0x00, 0x46, 0xB8, 0x00, 0x12, 0x34, 0x10, 0x03}) + "\r\nOK\r\n",
        10);
    EXPECT_EQ(hdlc_receive_frame(link, rx, 1350), 1);
    EXPECT_EQ(rx.length, 9);
    EXPECT_EQ(rx.octets[2], 0x80);
    EXPECT_EQ(hdlc_frame_code(rx), fcf_dis);
    EXPECT_EQ(modem.take_sent(), "");

    // The next receive is commanded; DLE DLE is one data octet.
    modem.on("AT+FRH=3", "\r\nCONNECT\r\n" + bytes({0xFF, 0x13, 0x84, 0x10, 0x10, 0x55, 0x10, 0x03}) + "\r\nOK\r\n");
    EXPECT_EQ(hdlc_receive_frame(link, rx, 725), 1);
    EXPECT_EQ(octets_of(rx), bytes({0xFF, 0x13, 0x84, 0x10, 0x55}));
    EXPECT_EQ(modem.take_sent(), "AT+FRH=3\r");
}

TEST_F(Hdlc, ReceiveFailures) {
    HdlcFrame rx;
    const std::string dcn = bytes({0xFF, 0x13, 0xFA, 0x10, 0x03});
    const struct {
        const char* name;
        std::string reply;
        int result;
        bool can;
    } cases[] = {
        {"bad check", "\r\nCONNECT\r\n" + dcn + "\r\nERROR\r\n", 0, false},
        {"no frame mode", "\r\nNO CARRIER\r\n", 0, true},
        {"no frame start", "\r\nCONNECT\r\n", 0, true},
        {"no frame end", "\r\nCONNECT\r\n" + bytes({0xFF, 0x13, 0xFA}), 0, true},
    };
    for (const auto& c : cases) {
        HdlcLink link(m);
        link.rx_armed = false;
        modem.on("AT+FRH=3", c.reply);
        EXPECT_EQ(hdlc_receive_frame(link, rx, 200), c.result) << c.name;
        EXPECT_EQ(modem.take_sent(), c.can ? "AT+FRH=3\r\x18" : "AT+FRH=3\r") << c.name;
        modem_wait_reply(m, 2, "OK", 10);  // let the rest of the line pass
    }
}

TEST_F(Hdlc, LongFrameIsCutAtTheLimit) {
    // The limit holds a PPR (35 octets and two check octets).
    static_assert(hdlc_max_octets >= 37);
    HdlcLink link(m);
    link.rx_armed = false;
    std::string body = bytes({0xFF, 0x13, 0x20});
    for (int i = 0; i < 60; ++i) body.push_back(static_cast<char>('a' + i % 26));
    modem.on("AT+FRH=3", "\r\nCONNECT\r\n" + body + bytes({0x10, 0x03}) + "\r\nOK\r\n");
    HdlcFrame rx;
    EXPECT_EQ(hdlc_receive_frame(link, rx, 600), 1);
    EXPECT_EQ(rx.length, hdlc_max_octets);
    EXPECT_EQ(octets_of(rx), body.substr(0, hdlc_max_octets));
}

TEST_F(Hdlc, ReceiverPolicy) {
    HdlcLink link(m, receive_hdlc_policy);
    HdlcFrame csi = frame_of(bytes({0xFF, 0x03, 0x40, 'x'}));
    HdlcFrame dis = frame_of(bytes({0xFF, 0x13, 0x80, 0x00, 0x42, 0xF0, 0x00}));
    // Right after answering: no "AT+FTH=3"; a non-final frame needs
    // "CONNECT", a final one "OK".
    modem.on_data_end("\r\nCONNECT\r\n");
    modem.on_data_end("\r\nCONNECT\r\n");
    EXPECT_EQ(hdlc_send_frame(link, csi, false, 600), 1);
    EXPECT_EQ(hdlc_send_frame(link, dis, true, 600), 0);
    EXPECT_EQ(link.last_frame_reply, 0);
    EXPECT_EQ(modem.take_sent(),
              bytes({0xFF, 0x03, 0x40, 'x', 0x10, 0x03, 0xFF, 0x13, 0x80, 0x00, 0x42, 0xF0, 0x00, 0x10, 0x03}));

    // "OK" to "AT+FTH=3" is not enough for it; the pause after "CONNECT" is 80 ms.
    modem.on("AT+FTH=3", "\r\nOK\r\n");
    EXPECT_EQ(hdlc_send_frame(link, dis, true, 600), 0);
    modem.on("AT+FTH=3", "\r\nCONNECT\r\n");
    modem.on_data_end("\r\nOK\r\n", 200);
    const std::uint64_t t0 = modem.now();
    EXPECT_EQ(hdlc_send_frame(link, dis, true, 600), 1);
    EXPECT_EQ(modem.now() - t0, 1 + delay_ticks(8) + 200u);  // reply, pause, closing reply

    // Every receive is commanded.
    modem.take_sent();
    modem.on("AT+FRH=3", "\r\nCONNECT\r\n" + bytes({0xFF, 0x13, 0x83, 0x10, 0x03}) + "\r\nOK\r\n");
    HdlcFrame rx;
    EXPECT_EQ(hdlc_receive_frame(link, rx, 600), 1);
    EXPECT_EQ(modem.take_sent(), "AT+FRH=3\r");
}

}  // namespace
}  // namespace kivo

// One page's data from the store to the scripted modem: the fill that
// stretches each scan line, DLE transparency, the frame of FFh and zeros
// around the page, the progress marks, and a modem that never lets go.
#include "send/page_data.h"

#include <gtest/gtest.h>

#include <string>

#include "modem/hdlc.h"
#include "modem/modem.h"
#include "modem/serial.h"
#include "modem/timer.h"
#include "platform/console.h"
#include "support/frame_bytes.h"
#include "support/scripted_modem.h"

namespace kivo {
namespace {

using test::bytes;

const std::string ones_before(200, '\xFF');
const std::string closing = std::string(20, '\0') + "\x10\x03";

class PageData : public ::testing::Test {
protected:
    void SetUp() override {
        serial_select_port(m.port, 2, 3, 6);
        ASSERT_EQ(serial_open(m.port), 1);
        ASSERT_TRUE(page_store_init(doc.store));
        console_capture_output(&screen);
    }
    void TearDown() override {
        console_capture_output(nullptr);
    }
    // Puts `page` into the store as the loaded page.
    void load(const std::string& page) {
        const int size = static_cast<int>(page.size());
        ASSERT_LE(size, page_store_capacity(doc.store));
        for (int i = 0; i < size; ++i)
            doc.store.blocks[static_cast<std::size_t>(i / store_block_size)][i % store_block_size] =
                static_cast<std::uint8_t>(page[static_cast<std::size_t>(i)]);
        doc.store.page_full_blocks = size / store_block_size;
        doc.store.page_tail_bytes = size % store_block_size;
    }
    bool send() {
        testing::internal::CaptureStdout();
        serial_flow_on(m.port);
        const bool whole = send_page_data(call);
        out = testing::internal::GetCapturedStdout();
        return whole;
    }

    test::ScriptedModem modem;
    ModemSession m{send_modem_policy};
    Document doc;
    SendCall call{doc, m};
    std::string screen;
    std::string out;
};

TEST_F(PageData, LinesAreFilledToTheMinimumAndDleIsDoubled) {
    call.min_line_bytes = 13;
    doc.render.page_no = 2;
    // The first end-of-line code is filled from the start of the page; the
    // next one ends 9 octets after it and gets 5 zeros; an 80h that does
    // not follow 00h, and the DLE, are data.
    load(bytes({0x00, 0x80, 0x10, 0x80, 0x33, 0x44, 0x55, 0x66, 0x77, 0x00, 0x80, 0xAA}));
    ASSERT_TRUE(send());
    EXPECT_EQ(modem.sent(), ones_before + bytes({0x00}) + std::string(13, '\0') + bytes({0x80}) +  // 2 + 13 > 13
                                bytes({0x10, 0x10, 0x80, 0x33, 0x44, 0x55, 0x66, 0x77, 0x00}) +
                                std::string(5, '\0') + bytes({0x80, 0xAA}) + closing);
    EXPECT_EQ(out, "Sending Page 2\n");
    EXPECT_FALSE(serial_flow_enabled(m.port));
}

TEST_F(PageData, WholeBlocksGetDotsThenCaretsAndAnEmptyTail) {
    call.min_line_bytes = 0;
    std::string page(2 * store_block_size, '\x55');
    load(page);
    ASSERT_TRUE(send());
    EXPECT_EQ(modem.sent(), ones_before + page + closing);
    EXPECT_NE(screen.find(".."), std::string::npos);
    EXPECT_EQ(screen.substr(screen.size() - 4), "^^ \b");  // carets, then the blank
}

TEST_F(PageData, ModemThatHoldsXoffForEverEndsThePage) {
    load(std::string(3000, '\x55'));
    modem.send("\x13", 5);  // XOFF during the pause before the page, never an XON
    const std::uint64_t t0 = modem.now();
    EXPECT_FALSE(send());
    EXPECT_GE(modem.now() - t0, flow_hold_limit_ticks);
    EXPECT_LE(modem.now() - t0, flow_hold_limit_ticks + 100u);
    EXPECT_FALSE(serial_flow_enabled(m.port));  // and the XOFF is forgotten
    EXPECT_EQ(modem.sent(), "");

    // CTS held low the same way.
    modem.take_sent();
    modem.set_cts(false);
    EXPECT_FALSE(send());
    EXPECT_EQ(modem.sent(), "");

    // A hold shorter than the limit only delays the page.
    modem.set_cts(true);
    modem.send("\x13", 5);
    modem.send("\x11", 3000);
    EXPECT_TRUE(send());
}

}  // namespace
}  // namespace kivo

// One page's data from the store to the scripted modem: the lines re-coded
// for the line, DLE transparency, the frame of FFh and zeros
// around the page, the progress marks, and a modem that never lets go.
#include "send/page_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "coding/wire_coder.h"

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
    void TearDown() override { console_capture_output(nullptr); }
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

// A page file of `lines` text-like lines, each on an aligned EOL as page
// files keep them, with zero fill after its end up to `size` octets (when
// larger).
std::string page_file(int lines, std::size_t size = 0) {
    BitWriter w;
    mh_begin(w, nullptr);
    for (int y = 0; y < lines; ++y) {
        mh_put_eol(w);
        int pos = 0;
        for (int x = 30 + y % 7; x + 8 < scan_line_dots; x += 41 + (x + y) % 13) {
            mh_white_run(w, x - pos);
            mh_black_run(w, 3 + (x * y) % 5);
            pos = x + 3 + (x * y) % 5;
        }
        mh_white_run(w, scan_line_dots - pos);
    }
    mh_end_page(w);
    w.out.resize(std::max(w.out.size(), size), 0x00);
    return {w.out.begin(), w.out.end()};
}

// What the page coder makes of a page file, with DLE doubled.
std::string on_the_line(const std::string& page, const WireCoding& coding) {
    PageRecoder r;
    recode_begin(r, coding);
    recode_bytes(r, reinterpret_cast<const std::uint8_t*>(page.data()), page.size());
    recode_end(r);
    std::string s;
    for (std::uint8_t b : r.coder.out.out) {
        s.push_back(static_cast<char>(b));
        if (b == dle) s.push_back(static_cast<char>(b));
    }
    return s;
}

TEST_F(PageData, LinesGoRecodedAsTheCallsCodingSaysWithDleDoubled) {
    call.page_no = 2;
    const std::string page = page_file(40);
    load(page);
    for (const WireCoding coding : {WireCoding{Coding::mh, 1, 288}, WireCoding{Coding::mr, 4, 96},
                                    WireCoding{Coding::mh, 1, 0}, WireCoding{Coding::t6, 1, 0}}) {
        call.wire = coding;
        const std::string data = on_the_line(page, coding);
        ASSERT_NE(data.find("\x10\x10"), std::string::npos) << "a DLE to double";
        modem.take_sent();
        ASSERT_TRUE(send());
        // T.6 data goes from its first bit to its EOFB, with no fill around it.
        if (coding.coding == Coding::t6)
            EXPECT_TRUE(modem.sent() == data + "\x10\x03");
        else
            EXPECT_TRUE(modem.sent() == ones_before + data + closing);
        EXPECT_EQ(out, "Sending Page 2\n");
        EXPECT_FALSE(serial_flow_enabled(m.port));
    }
    // Packed lines with no minimum take less than the page file's aligned ones.
    EXPECT_LT(on_the_line(page, {Coding::mh, 1, 0}).size(), page.size());
}

TEST_F(PageData, WholeBlocksGetDotsThenCaretsAndAnEmptyTail) {
    const std::string page = page_file(20, 2 * store_block_size);
    ASSERT_EQ(page.size(), 2u * store_block_size);
    load(page);
    ASSERT_TRUE(send());
    EXPECT_TRUE(modem.sent() == ones_before + on_the_line(page, call.wire) + closing);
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

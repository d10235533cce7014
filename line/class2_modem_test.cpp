// The Class 2 modem driven by scripted conversations: commands in, replies
// checked in order, pages checked by decoding the TIFF with libtiff.
#include "line/class2_modem.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <tiffio.h>

namespace kivo::line {
namespace {

// Page data is framed with these: a DLE inside the data is sent twice and DLE ETX marks its end,
// as stuffed() builds it.
constexpr uint8_t dle = 0x10;
constexpr uint8_t etx = 0x03;
// Rows per page for both page builders, and the length expect_pages requires of every page in the
// file.
constexpr int page_rows = 40;

// Bits in line order: the first bit goes into the least significant bit.
class BitWriter {
public:
    // Each '1' sets bit count_ % 8 of the last byte, so put("001") on an empty writer yields the
    // byte 0x04; any other character counts as a 0 bit.
    void put(const char* bits) {
        for (; *bits != '\0'; ++bits, ++count_) {
            // A fresh zero byte is opened at every eighth bit, so the unused high bits of a
            // partial last byte stay 0.
            if (count_ % 8 == 0) bytes_.push_back(0);
            if (*bits == '1') bytes_.back() |= static_cast<uint8_t>(1 << (count_ % 8));
        }
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    int count_ = 0;
};

// A page of one-dimensional MH lines: 864 white, 64 black, 800 white pels.
std::vector<uint8_t> mh_page(int rows = page_rows) {
    // Each row costs 12 + 9 + 8 + 10 + 10 + 9 + 8 = 66 bits, so the default 40 rows plus the 72
    // RTC bits make 2712 bits, 339 octets.
    const char* eol = "000000000001";
    BitWriter w;
    for (int row = 0; row < rows; ++row) {
        w.put(eol);
        // The three runs add up to 864 + 64 + 800 = 1728 pels, the width expect_pages checks.
        w.put("011010010");
        w.put("00011011");  // white 832 + 32
        w.put("0000001111");
        w.put("0000110111");  // black 64 + 0
        w.put("011001101");
        w.put("00011011");  // white 768 + 32
    }
    for (int i = 0; i < 6; ++i) w.put(eol);  // RTC
    return w.bytes();
}

// The same page coded by T.6: the first line against an all-white line
// (horizontal mode, white 864, black 64, then V0 at the line's end), every
// other line against the same line (V0 three times), then the EOFB.
std::vector<uint8_t> t6_page(int rows = page_rows) {
    BitWriter w;
    w.put("001");
    w.put("011010010");
    w.put("00011011");  // white 832 + 32
    w.put("0000001111");
    w.put("0000110111");  // black 64 + 0
    w.put("1");
    // Each row after the first costs three bits, 39 rows for the default page.
    for (int row = 1; row < rows; ++row) w.put("111");
    w.put("000000000001000000000001");
    return w.bytes();
}

// Page data as the program sends it: DLE doubled, DLE ETX at the end.
std::string stuffed(const std::vector<uint8_t>& data) {
    // Example: {0x10, 0x41} becomes 0x10 0x10 0x41 0x10 0x03.
    std::string out;
    for (uint8_t b : data) {
        out += static_cast<char>(b);
        if (b == dle) out += static_cast<char>(dle);
    }
    out += static_cast<char>(dle);
    out += static_cast<char>(etx);
    return out;
}

class Class2ModemTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place and returns nullptr on failure; the fatal assertion
        // then ends SetUp and the test body does not run.
        char dir[] = "/tmp/kivoline-class2-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        options_.file = dir_ + "/pages.tif";
        // The far end identifies itself with this, which bring_up expects back as +FCSI.
        options_.ident = "FAR END";
    }
    void TearDown() override {
        // The modem goes first, then the page file; rmdir removes the directory only if it is then
        // empty.
        modem_.reset();
        std::remove(options_.file.c_str());
        rmdir(dir_.c_str());
    }
    void start() {
        // Each call builds a new modem from the current options_ and drops any earlier one; the
        // callback collects everything the modem writes into output_.
        modem_ = std::make_unique<Class2Modem>(options_, [this](const std::string& text) { output_ += text; });
    }
    // Sends input and returns what the modem answered to it.
    std::string send(const std::string& input) {
        // Cleared first so the reply holds only what this input produced; results that come only
        // from tick(), such as a dial outcome, are not in it.
        output_.clear();
        for (char c : input) modem_->input(static_cast<uint8_t>(c));
        return output_;
    }
    // Expects each text in turn in the reply to input, in that order.
    void expect(const std::string& input, const std::vector<std::string>& texts) {
        std::string reply = send(input);
        std::size_t at = 0;
        for (const std::string& text : texts) {
            // The search starts after the previous match, so the texts must appear in the given
            // order, with any other text allowed between them.
            std::size_t found = reply.find(text, at);
            // A fatal assertion here returns only from expect, not from the test that called it.
            ASSERT_NE(found, std::string::npos) << "no \"" << text << "\" in reply to " << input << ": " << reply;
            at = found + text.size();
        }
    }
    // Sends page data and lets the modem put it on the line; returns its
    // replies and sets blocks_ to the 20 ms blocks that took.
    std::string send_page(const std::string& page) {
        output_.clear();
        for (char c : page) modem_->input(static_cast<uint8_t>(c));
        // At most 10000 blocks, 200 seconds of line time; if no OK comes, blocks_ ends at 10000
        // and the caller's check of the reply fails.
        for (blocks_ = 0; blocks_ < 10000 && output_.find("OK") == std::string::npos; ++blocks_) modem_->tick();
        return output_;
    }
    // Every reply here, the dial's connection and negotiation results too, arrives during send
    // itself, without a tick.
    void bring_up() {
        expect("ATE0V1\r", {"OK"});
        expect("AT+FCLASS=?\r", {"0,2", "OK"});
        expect("AT+FCLASS=2\r", {"OK"});
        expect("AT+FDCC=?\r", {"(0,1),(0-5),(0-2),(0-2),(0,1,3),(0-2),(0),(0-7)", "OK"});
        expect("AT+FDCC=1,5,0,0,0,0,0,0\r", {"OK"});
        expect("AT+FLID=\"KIVO TEST\"\r", {"OK"});
        expect("ATDT5551234\r", {"+FCON", "+FCSI: \"FAR END\"", "+FDIS:", "OK"});
    }

    // Every page in the file holds page_rows rows of the line mh_page codes.
    void expect_pages(int count) {
        // Each TIFF directory is one page; the loop goes on while TIFFReadDirectory finds another.
        TIFF* tiff = TIFFOpen(options_.file.c_str(), "r");
        ASSERT_NE(tiff, nullptr);
        int pages = 0;
        do {
            ++pages;
            uint32_t width = 0, length = 0;
            TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
            TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &length);
            EXPECT_EQ(width, 1728u);
            EXPECT_EQ(length, static_cast<uint32_t>(page_rows));
            std::vector<uint8_t> row(static_cast<std::size_t>(TIFFScanlineSize(tiff)));
            std::vector<uint8_t> expected(row.size(), 0x00);
            // 1728 pels make 216 octets a row; the black run 864 to 927 covers octets 864 / 8 =
            // 108 through 115, read back as set bits, everything else as zeros.
            std::fill(expected.begin() + 108, expected.begin() + 116, 0xff);  // pels 864 to 927
            for (uint32_t y = 0; y < length; ++y) {
                // TIFFReadScanline returns 1 when the row decoded.
                ASSERT_EQ(TIFFReadScanline(tiff, row.data(), y, 0), 1);
                ASSERT_EQ(row, expected) << "page " << pages << " row " << y;
            }
        } while (TIFFReadDirectory(tiff));
        TIFFClose(tiff);
        EXPECT_EQ(pages, count);
    }

    std::string dir_;
    Class2Options options_;
    std::unique_ptr<Class2Modem> modem_;
    std::string output_;
    // Set by send_page to the number of ticks it ran.
    int blocks_ = 0;
};

TEST_F(Class2ModemTest, TwoPagesWithTheSecondFoundBadAndSentAgain) {
    // The second page sent is answered as bad (+FPTS:2), so three pages go out for two good ones.
    options_.bad = {2};
    start();
    bring_up();
    const std::string page = stuffed(mh_page());

    // FET=0 after this page announces another to follow; FET=2 later marks the last.
    expect("AT+FDT\r", {"+FDCS:1,5,0,0,0,0,0,0", "CONNECT", "\x11"});
    EXPECT_NE(send_page(page).find("OK"), std::string::npos);
    std::string verdict = send("AT+FET=0\r");
    EXPECT_EQ(verdict, "\r\n+FPTS:1\r\n\r\nOK\r\n") << "one final result, or the next wait takes the second";
    // Same session for the next page.
    expect("AT+FDT\r", {"+FDCS:1,5,0,0,0,0,0,0", "CONNECT"});
    EXPECT_NE(send_page(page).find("OK"), std::string::npos);
    std::string reply = send("AT+FET=2\r");
    EXPECT_NE(reply.find("+FPTS:2"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("+FHNG:"), std::string::npos) << "a bad last page does not end the call: " << reply;
    // Sent again after a retrain, one speed lower.
    expect("AT+FDT\r", {"+FDCS:1,4,0,0,0,0,0,0", "CONNECT"});
    EXPECT_NE(send_page(page).find("OK"), std::string::npos);
    EXPECT_EQ(send("AT+FET=2\r"), "\r\n+FPTS:1\r\n\r\n+FHNG:0\r\n\r\nOK\r\n");

    // pages_sent counts the bad page too: three sent, two good.
    const Class2Result& r = modem_->result();
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.result, "ok");
    EXPECT_EQ(r.pages_good, 2);
    EXPECT_EQ(r.pages_sent, 3);
    modem_->finish();

    // Every page received is in the file, decoded to the lines sent.
    expect_pages(3);
}

TEST_F(Class2ModemTest, SessionTakesTheCodingBothEndsOfferAndItsPagesDecode) {
    // Case three as an example: the program asks for T.6 (DF 3) without error correction (EC 0),
    // so the session falls back to DF 1, EC 0 even though the far end offers both.
    struct Case {
        const char* name;
        bool one_d, ecm, t6;
        const char* fdcc;  // DF and EC asked for
        const char* fdis;  // the far end's capabilities
        const char* fdcs;  // the session
    } cases[] = {
        {"T.6 with error correction", false, true, true, "3,2", "+FDIS:1,5,0,2,3,2,0,0", "+FDCS:1,5,0,0,3,2,0,0"},
        {"T.6 asked of a far end without it", false, true, false, "3,2", "+FDIS:1,5,0,2,1,2,0,0",
         "+FDCS:1,5,0,0,1,2,0,0"},
        {"T.6 asked without error correction", false, true, true, "3,0", "+FDIS:1,5,0,2,3,2,0,0",
         "+FDCS:1,5,0,0,1,0,0,0"},
        {"a far end without error correction", false, false, false, "3,1", "+FDIS:1,5,0,2,1,0,0,0",
         "+FDCS:1,5,0,0,1,0,0,0"},
        {"a far end taking MH only", true, false, false, "1,0", "+FDIS:1,5,0,2,0,0,0,0", "+FDCS:1,5,0,0,0,0,0,0"},
    };
    for (const Case& c : cases) {
        // These shape the far end's capabilities, as the fdis column shows; start() then builds a
        // fresh modem for each case.
        options_.one_d = c.one_d;
        options_.ecm = c.ecm;
        options_.t6 = c.t6;
        start();
        expect("ATE0V1\r", {"OK"});
        expect("AT+FCLASS=2\r", {"OK"});
        expect(std::string("AT+FDCC=1,5,0,0,") + c.fdcc + ",0,0\r", {"OK"});
        expect("ATDT5551234\r", {"+FCON", c.fdis, "OK"});
        expect("AT+FDT\r", {c.fdcs, "CONNECT"});
        // A session of DF 3 with EC 2 counts as T.6; only T.6 and MH sessions get a page, since
        // only mh_page and t6_page build pages, so the DF 1 cases check negotiation alone.
        const bool t6 = std::string(c.fdcs).find(",3,2,") != std::string::npos;
        if (t6 || c.one_d) {
            EXPECT_NE(send_page(stuffed(t6 ? t6_page() : mh_page())).find("OK"), std::string::npos) << c.name;
            expect("AT+FET=2\r", {"+FPTS:1", "+FHNG:0", "OK"});
            modem_->finish();
            expect_pages(1);
            // Removed so the next case's expect_pages counts only its own page.
            std::remove(options_.file.c_str());
        }
    }
    // Uncompressed data is not taken.
    expect("AT+FDCC=1,5,0,0,2,0,0,0\r", {"ERROR"});
}

TEST_F(Class2ModemTest, PageDataGoesOutAtTheLineRateWithFlowControl) {
    start();
    bring_up();
    expect("AT+FDT\r", {"+FDCS:1,5,", "CONNECT"});
    // 800 rows of 66 bits plus 72 RTC bits make 6609 octets before DLE doubling, past the 4096 the
    // next line demands.
    const std::string page = stuffed(mh_page(800));
    ASSERT_GT(page.size(), 4096u);
    output_.clear();
    // No ticks run while the page is handed over, so nothing drains and the hold must come during
    // input.
    for (char c : page) modem_->input(static_cast<uint8_t>(c));
    EXPECT_EQ(output_, "\x13") << "held once past 3 KB";
    EXPECT_FALSE(modem_->accepts_input());
    std::string reply = send_page("");
    EXPECT_EQ(reply.substr(0, 1), "\x11") << "released before the page ends: " << reply;
    EXPECT_NE(reply.find("OK"), std::string::npos);
    // 14400 bit/s carry 36 octets per block.
    EXPECT_GE(blocks_, static_cast<int>(page.size() / 36));
    EXPECT_TRUE(modem_->accepts_input());
}

TEST_F(Class2ModemTest, PageThatDoesNotDecodeIsBadAndRetrainVerdictIsGood) {
    // The second page sent is answered +FPTS:3, and the test expects it counted as good while the
    // undecodable first page is not.
    options_.retrain = {2};
    start();
    bring_up();
    expect("AT+FDT\r", {"CONNECT"});
    // 0x5a repeated never holds the eleven zero bits of an EOL, so this page cannot decode.
    send_page(stuffed(std::vector<uint8_t>(500, 0x5a)));
    expect("AT+FET=0\r", {"+FPTS:2", "OK"});
    expect("AT+FDT\r", {"+FDCS:", "CONNECT"});
    EXPECT_NE(send_page(stuffed(mh_page())).find("OK"), std::string::npos);
    expect("AT+FET=2\r", {"+FPTS:3", "+FHNG:0", "OK"});
    EXPECT_EQ(modem_->result().pages_good, 1);
}

TEST_F(Class2ModemTest, CommandsOutOfPlaceAreRefused) {
    start();
    expect("ATE0\r", {"OK"});
    struct Case {
        const char* command;
        const char* reply;
    } cases[] = {
        {"AT+FDCC=?\r", "ERROR"},    // not in Class 2 yet
        {"AT+FCLASS=1\r", "ERROR"},  // no Class 1 here
        {"AT+FCLASS=2\r", "OK"},
        {"AT+FDT\r", "ERROR"},       // no call
        {"AT+FDCC=1,6\r", "ERROR"},  // no such bit rate
        {"AT+FLID=\"123456789012345678901\"\r", "ERROR"},
        {"AT&FE0&C1&D2&K3X3S7=55\r", "OK"},
        {"AT+FCLASS=2\r", "OK"},
        {"ATDT1\r", "OK"},
        {"AT+FET=2\r", "ERROR"},  // no page sent yet
        {"AT+FXYZ\r", "ERROR"},
    };
    // All commands go to one modem in order, so each case depends on the state left by those
    // before it.
    for (const Case& c : cases) {
        std::string reply = send(c.command);
        EXPECT_NE(reply.find(c.reply), std::string::npos) << c.command << " gave " << reply;
    }
}

// Every query and setting, with the exact reply, in one conversation: the
// reply texts are what programs parse.
TEST_F(Class2ModemTest, QueriesAnswerWithTheSettings) {
    // Cases run in order on one modem; AT+FDCC=1,,,0 keeps the empty fields, turning 0,5,0,2 into
    // 1,5,0,0, and AT+FDIS reads the same values until it is set on its own.
    start();
    struct Case {
        const char* command;
        const char* reply;
    } cases[] = {
        {"ATE0\r", "ATE0\r\r\nOK\r\n"},  // echoed: echo is on at first
        {"ATS7?\r", "\r\n50\r\n\r\nOK\r\n"},
        {"ATS7=30 S7?\r", "\r\n30\r\n\r\nOK\r\n"},
        {"ATS0?\r", "\r\n0\r\n\r\nOK\r\n"},
        {"ATS7\r", "\r\nERROR\r\n"},
        {"AT&\r", "\r\nERROR\r\n"},
        {"ATY\r", "\r\nERROR\r\n"},
        {"ATI\r", "\r\nkivoline class 2 fax modem\r\n\r\nOK\r\n"},
        {"ATQ0X4M0L0\r", "\r\nOK\r\n"},
        {"ATA\r", "\r\nNO CARRIER\r\n"},
        {"ATD1\r", "\r\nNO CARRIER\r\n"},  // not in Class 2
        {"at+fclass?\r", "\r\n0\r\n\r\nOK\r\n"},
        {"AT+FMFR?\r", "\r\nERROR\r\n"},  // Class 2 commands: not yet
        {"AT+FCLASS=2;+FCLASS?\r", "\r\n2\r\n\r\nOK\r\n"},
        {"AT+FMFR?;+FMDL?;+FREV?\r", "\r\nkivoline\r\n\r\nclass 2\r\n\r\n1\r\n\r\nOK\r\n"},
        {"AT+FDCC?\r", "\r\n0,5,0,2,0,0,0,0\r\n\r\nOK\r\n"},
        {"AT+FDCC=1,,,0\r", "\r\nOK\r\n"},
        {"AT+FDCC?;+FDIS?\r", "\r\n1,5,0,0,0,0,0,0\r\n\r\n1,5,0,0,0,0,0,0\r\n\r\nOK\r\n"},
        {"AT+FDIS=0,3\r", "\r\nOK\r\n"},
        {"AT+FDIS?;+FDCC?\r", "\r\n0,3,0,0,0,0,0,0\r\n\r\n1,5,0,0,0,0,0,0\r\n\r\nOK\r\n"},
        {"AT+FDIS=0,1234\r", "\r\nERROR\r\n"},
        {"AT+FDIS=?\r", "\r\n(0,1),(0-5),(0-2),(0-2),(0,1,3),(0-2),(0),(0-7)\r\n\r\nOK\r\n"},
        {"AT+FDIS\r", "\r\nERROR\r\n"},
        {"AT+FLID=?\r", "\r\n(20),(32-127)\r\n\r\nOK\r\n"},
        {"AT+FLID=\"A;B\";+FLID?\r", "\r\n\"A;B\"\r\n\r\nOK\r\n"},
        {"AT+FLID\r", "\r\nERROR\r\n"},
        {"AT+FCLASS=?\r", "\r\n0,2\r\n\r\nOK\r\n"},
        {"AT+FCLASS\r", "\r\nERROR\r\n"},
        {"AT+FK\r", "\r\nOK\r\n"},  // no call to end
        {"AT+FECM=0;+FBOR=0\r", "\r\nOK\r\n"},
        {"AT+FET=0\r", "\r\nERROR\r\n"},
        {"ATV0\r", "0\r"},
        {"AT+FXYZ\r", "4\r"},
        {"ATV1H0Z\r", "\r\nOK\r\n"},
        {"AT+FCLASS?\r", "AT+FCLASS?\r\r\n0\r\n\r\nOK\r\n"},  // echo back on
        {"ATE0&F\r", "ATE0&F\r\r\nOK\r\n"},
        {"xyz\r", "xyz\r"},
    };
    // After ATV0, results are single digits ended by CR, 0 for OK and 4 for ERROR; ATV1H0Z brings
    // words, echo and class 0 back, and a line without AT is only echoed.
    for (const Case& c : cases) EXPECT_EQ(send(c.command), c.reply) << c.command;
}

TEST_F(Class2ModemTest, HangingUpInTheCallReportsIt) {
    start();
    bring_up();
    // +FHNG:50 reports the hang-up the program asked for during the session; afterwards AT+FDT has
    // no call to send in.
    expect("AT+FK\r", {"+FHNG:50", "OK"});
    expect("AT+FDT\r", {"ERROR"});
    expect("ATDT1\r", {"+FCON", "OK"});
    // ATH ends this call with a bare OK, no +FHNG line.
    EXPECT_EQ(send("ATH\r"), "\r\nOK\r\n");
    expect("AT+FDT\r", {"ERROR"});
}

TEST_F(Class2ModemTest, CallOutcomes) {
    struct Case {
        Outcome outcome;
        const char* reply;
        const char* result;
    } cases[] = {
        {Outcome::busy, "BUSY", "busy"},
        {Outcome::no_dialtone, "NO DIALTONE", "no-dialtone"},
        {Outcome::no_answer, "NO CARRIER", "no-answer"},
    };
    for (const Case& c : cases) {
        // Set before start(), so each fresh modem dials into this case's outcome.
        options_.outcome = c.outcome;
        start();
        expect("ATE0\r", {"OK"});
        expect("AT+FCLASS=2\r", {"OK"});
        expect("ATS7=3\r", {"OK"});
        // The outcome comes only from ticks, so the dial itself gets an empty reply.
        EXPECT_EQ(send("ATDT1\r"), "");
        output_.clear();
        // Up to 3 × 1000 / 20 = 150 blocks, the three seconds S7 was set to, stopping at the first
        // output.
        for (int block = 0; block < 3 * 1000 / 20 && output_.empty(); ++block) modem_->tick();
        EXPECT_NE(output_.find(c.reply), std::string::npos) << output_;
        EXPECT_EQ(modem_->result().result, c.result);
    }
}

TEST_F(Class2ModemTest, RemoteHangingUpAfterNegotiationEndsTheCall) {
    // The far end hangs up once phase B is done, so AT+FDT gets +FHNG instead of CONNECT and the
    // result is not marked done.
    options_.outcome = Outcome::hangup_after_b;
    start();
    bring_up();
    std::string reply = send("AT+FDT\r");
    EXPECT_NE(reply.find("+FHNG:"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("CONNECT"), std::string::npos) << reply;
    expect("AT+FDT\r", {"ERROR"});
    EXPECT_FALSE(modem_->result().done);
}

TEST_F(Class2ModemTest, TypingWhileDiallingAbandonsTheCall) {
    options_.outcome = Outcome::no_answer;
    start();
    expect("ATE0\r", {"OK"});
    expect("AT+FCLASS=2\r", {"OK"});
    // With no_answer the dial stays pending; the bare CR that follows arrives while dialling and
    // draws NO CARRIER, after which commands are taken again.
    send("ATDT1\r");
    expect("\r", {"NO CARRIER"});
    expect("AT\r", {"OK"});
}

}  // namespace
}  // namespace kivo::line

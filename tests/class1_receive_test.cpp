// kivorec's Class 1 call against the scripted modem under virtual time:
// what the receiver sends, what it stores, and how each failure ends.
#include "receive/class1_receive.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "coding/mh.h"
#include "modem/ecm.h"
#include "receive/page_decode.h"
#include "modem/modem.h"
#include "modem/serial.h"
#include "platform/stop_signal.h"
#include "modem/timer.h"
#include "support/scripted_modem.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

using test::ScriptedModem;

const std::string connect_line = "\r\nCONNECT\r\n";
const std::string ok_line = "\r\nOK\r\n";
const std::string no_carrier = "\r\nNO CARRIER\r\n";
const std::string data_end = "\x10\x03";

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// A frame as the modem delivers it after "AT+FRH=3": the connect line, the
// octets with DLE doubled, two check octets, DLE ETX and the verdict.
std::string frame_reply(const std::string& octets) {
    std::string s = connect_line;
    for (char c : octets + "\x5a\xa5") {
        s.push_back(c);
        if (c == '\x10') s.push_back(c);
    }
    return s + data_end + ok_line;
}

std::string tsi(const std::string& id, bool final_frame = false) {
    std::string s = bytes({0xFF, final_frame ? 0x13 : 0x03, 0x43});
    std::string padded = id;
    padded.resize(20, ' ');
    s.append(padded.rbegin(), padded.rend());
    return s;
}
// A DCS with FIF octet 2 = `rates` (fine resolution when `fine`).
std::string dcs(int rates, bool fine, bool final_frame = true) {
    return bytes({0xFF, final_frame ? 0x13 : 0x03, 0x83, 0x00, rates | (fine ? 0x42 : 0x02), 0xF0, 0x00});
}
std::string ppm(int octet, bool final_frame = true) { return bytes({0xFF, final_frame ? 0x13 : 0x03, octet}); }
constexpr int mps = 0x4F, eop = 0x2F, eom = 0x8F;
constexpr int v17_14400 = 0x20, v17_12000 = 0x28, v29_9600 = 0x04;

// The answers to a data receive command: CONNECT, the data (a data DLE
// doubled, as on the line), DLE ETX, and the end of the carrier.
std::vector<ScriptedModem::Chunk> data_reply(const std::string& data) {
    std::string doubled;
    for (char c : data) {
        doubled.push_back(c);
        if (c == '\x10') doubled.push_back(c);
    }
    return {{2, connect_line}, {10, doubled + data_end}, {2, no_carrier}};
}

// A training check of 1.5 s at `bit_rate`: zeros, as a clean line brings
// them. `error_at`: one bit spoilt in that octet.
std::string tcf(int bit_rate, std::size_t error_at = std::string::npos) {
    std::string s(static_cast<std::size_t>(bit_rate / 16 * 3), '\0');
    if (error_at < s.size()) s[error_at] = '\x04';
    return s;
}

// Page data in line order: one letter a line, G a clean white line, B a
// damaged one; the return to control; then `tail`, which the decoding
// never reaches (it tells pages apart). `two_d`: coded for MR, a tag bit
// after each EOL.
std::string page_data(const std::string& tail, const std::string& lines = "GGGG", bool two_d = false) {
    BitWriter w;
    mh_begin(w, nullptr);
    const auto eol = [&] {
        mh_put_code(w, mh_eol_code);
        if (two_d) mh_put_bits(w, 1, 1);
    };
    for (char c : lines) {
        eol();
        mh_white_run(w, c == 'G' ? 1728 : 64);
    }
    for (int i = 0; i < 6; ++i) eol();
    std::string s(w.out.begin(), w.out.end());
    if (w.pending != 0) s.push_back(static_cast<char>(w.acc));
    return s + tail;
}

// The AT commands the program sent, in order (frame octets left out).
std::vector<std::string> commands(const std::string& sent) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = sent.find("AT", at)) != std::string::npos) {
        const std::size_t end = sent.find('\r', at);
        out.push_back(sent.substr(at, end - at));
        at = end;
    }
    return out;
}

int count(const std::vector<std::string>& list, const std::string& item) {
    return static_cast<int>(std::count(list.begin(), list.end(), item));
}

std::string file_text(const std::string& path) {
    const auto data = test::read_file(path);
    return std::string(data.begin(), data.end());
}

// One answering call: the scripted modem, a directory for the raw page
// files, the receive blocks and the call's records.
struct Rig {
    Rig() {
        serial_select_port(m.port, 2, 3, 6);
        serial_open(m.port);
        for (int i = 0; i < 3; ++i) blocks.table.emplace_back(new std::uint8_t[receive_block_bytes]);
        run.dir_part = dir.path();
        run.base_name = "temp";
        run.raw_ext = "fxr";
        run.page_no = 1;
        call.modem_speed_mask = speed_mask_from_list("24,48,72,73,74,96,97,98,121,122,145,146");
        build_receive_frames(call, "5551234");
        // Every frame mode command is granted.
        for (int i = 0; i < 20; ++i) modem.on("AT+FTH=3", connect_line);
    }
    ~Rig() { serial_close(m.port); }

    // Scripts the modem's answers to the frames kivorec sends: 'c' a
    // non-final frame (CONNECT), 'f' a final one (OK).
    void frames_sent(const std::string& kinds) {
        for (char k : kinds) modem.on_data_end(k == 'c' ? connect_line : ok_line);
    }
    void frames_received(const std::vector<std::string>& frames) {
        for (const auto& f : frames) modem.on("AT+FRH=3", frame_reply(f));
    }
    ReceiveEnd run_call() {
        testing::internal::CaptureStdout();
        const ReceiveEnd end = receive_fax(call, run, blocks);
        out = testing::internal::GetCapturedStdout();
        sent = commands(modem.sent());
        return end;
    }
    std::string raw(int page) {
        char name[16];
        std::snprintf(name, sizeof name, "temp%03d.fxr", page);
        return dir.path() + name;
    }
    int printed(const std::string& text) const {
        int n = 0;
        for (std::size_t at = 0; (at = out.find(text, at)) != std::string::npos; at += text.size()) ++n;
        return n;
    }

    ScriptedModem modem;
    ModemSession m{receive_modem_policy};
    test::TempDir dir;
    ReceiveBlocks blocks;
    ReceiveRun run;
    ReceiveCall call{m};
    std::string out;
    std::vector<std::string> sent;
};

TEST(ReceiveFrames, DisOffersWhatTheModemReceives) {
    const struct {
        const char* list;
        int octet2;
    } rows[] = {
        // The rows are compared as one number: without code 3 a modem falls
        // one threshold short.
        {"24,48,72,73,74,96,97,98,121,122,145,146", 0x6E},  // V.27 ter, V.29, V.17
        {"3,24,48,72,73,74,96,97,98,121,122,145,146", 0x6E},
        {"24,48,72,96", 0x46},            // V.29
        {"3,24,48,72,96", 0x4E},          // V.27 ter, V.29
        {"3,72,96", 0x46},                // V.29
        {"72,96", 0x4A},                  // V.27 ter
        {"24,48", 0x42},                  // 2400 fall-back
        {"3,24,48", 0x4A},                // V.27 ter
        {"3,24,48,72,96,121,145", 0x4E},  // V.33 is never offered
        {"24", 0x42},
        {"", 0x42},
    };
    for (const auto& r : rows) {
        ModemSession m(receive_modem_policy);
        ReceiveCall call(m);
        call.modem_speed_mask = speed_mask_from_list(r.list);
        build_receive_frames(call, "12");
        EXPECT_EQ(call.frame_dis_out.length, 7);
        EXPECT_EQ(call.frame_dis_out.octets[4], r.octet2) << r.list;
        const std::string dis(reinterpret_cast<const char*>(call.frame_dis_out.octets), 7);
        EXPECT_EQ(dis.substr(0, 4) + dis.substr(5), bytes({0xFF, 0x13, 0x80, 0x00, 0xF0, 0x00}));
        const std::string csi(reinterpret_cast<const char*>(call.frame_csi_out.octets), 23);
        EXPECT_EQ(csi, bytes({0xFF, 0x03, 0x40}) + std::string(18, ' ') + "21");
    }
}

// The far end may ring before kivorec has asked for its speeds: the RING
// is not the list (taken for it, the DIS would offer 2400 bit/s only).
TEST(ReceiveFrames, RingAheadOfTheSpeedListIsPassedOver) {
    for (const std::string& before :
         {std::string(), std::string("\r\nRING\r\n"), std::string("\r\nRING\r\n\r\nRING\r\n")}) {
        ScriptedModem modem;
        ModemSession m(receive_modem_policy);
        serial_select_port(m.port, 2, 3, 6);
        serial_open(m.port);
        ReceiveCall call(m);
        modem.on("AT+FRM=?", before + "\r\n24,48,72,73,74,96,97,98,121,122,145,146\r\n" + ok_line);
        EXPECT_TRUE(query_receive_speeds(call));
        EXPECT_EQ(call.modem_speed_mask, 0x7FFE) << before.size();
        serial_close(m.port);
    }
}

TEST(ReceiveFrames, DcsSelectsModulationAndResolution) {
    const struct {
        int bits_11_to_14;  // as written in T.30, bit 11 first
        int train, data;
    } rows[] = {
        {0b0000, 24, 24},   {0b0100, 48, 48},   {0b1000, 96, 96},   {0b1100, 72, 72},
        {0b0010, 145, 145}, {0b0110, 121, 121}, {0b0001, 145, 146}, {0b0101, 121, 122},
        {0b1001, 97, 98},   {0b1101, 73, 74},   {0b1010, 96, 96},   {0b1111, 96, 96},
    };
    for (const auto& r : rows) {
        const int field = ((r.bits_11_to_14 >> 3) & 1) * 0x04 + ((r.bits_11_to_14 >> 2) & 1) * 0x08 +
                          ((r.bits_11_to_14 >> 1) & 1) * 0x10 + (r.bits_11_to_14 & 1) * 0x20;
        for (bool fine : {false, true}) {
            HdlcFrame f;
            const std::string octets = dcs(field, fine);
            for (char c : octets) f.octets[f.length++] = static_cast<std::uint8_t>(c);
            const DcsSettings s = dcs_settings(f);
            EXPECT_EQ(s.speed.train_code, r.train) << r.bits_11_to_14;
            EXPECT_EQ(s.speed.data_code, r.data) << r.bits_11_to_14;
            EXPECT_EQ(s.font_size, fine ? 24 : 16);
        }
    }
}

TEST(Class1Receive, TwoPagesMpsThenEop) {
    Rig r;
    const std::string page1 = page_data(bytes({0x00, 0x80, 0x10, 0x55}));  // a data DLE, doubled on the line
    const std::string page2 = page_data(bytes({0x00, 0x80, 0xAA}));
    r.frames_sent("cffff");  // CSI, DIS, CFR, MCF, MCF
    r.frames_received({tsi("FAR\x1b[2J END"), dcs(v17_14400, true), ppm(mps), ppm(eop), ppm(0xFA)});
    r.modem.on("AT+FRM=145", data_reply(tcf(14400)));
    r.modem.on("AT+FRM=146", data_reply(page1));
    r.modem.on("AT+FRM=146", data_reply(page2));

    EXPECT_EQ(r.run_call(), ReceiveEnd::orderly);
    // The CSI goes out right after answering, without a frame mode command;
    // every receive is commanded; the second page has no training.
    const std::vector<std::string> expected = {"AT+FRH=3",   "AT+FRH=3", "AT+FRM=145", "AT+FTH=3",
                                               "AT+FRM=146", "AT+FRH=3", "AT+FTH=3",   "AT+FRM=146",
                                               "AT+FRH=3",   "AT+FTH=3", "AT+FRH=3"};
    EXPECT_EQ(r.sent, expected);
    EXPECT_EQ(r.modem.sent().rfind(bytes({0xFF, 0x03, 0x40}), 0), 0u);
    EXPECT_EQ(r.run.last_page, 2);
    EXPECT_EQ(r.run.font_size, 24);
    EXPECT_EQ(r.call.remote_id, "FAR\x1b[2J END         ");
    // The identifier in reading order, its escape made harmless.
    EXPECT_EQ(r.printed("Linked to remote FAX FAR?[2J END         \n"), 1) << r.out;
    EXPECT_EQ(r.printed("Training...OK\nPage 1 ... OK\n"), 1) << r.out;
    EXPECT_EQ(r.printed("Page 2 ... OK\n"), 1);
    EXPECT_EQ(r.printed("Last Page Received\n"), 1);
    EXPECT_EQ(file_text(r.raw(1)), connect_line + page1 + data_end);
    EXPECT_EQ(file_text(r.raw(2)), connect_line + page2 + data_end);
    EXPECT_TRUE(test::read_file(r.raw(3)).empty());
}

TEST(Class1Receive, EomRenegotiatesAndTrainsAgain) {
    Rig r;
    r.frames_sent("cfffcfff");
    r.frames_received({dcs(v29_9600, false), ppm(eom), dcs(v17_14400, true), ppm(eop), ppm(0xFA)});
    r.modem.on("AT+FRM=96", data_reply(tcf(9600)));
    r.modem.on("AT+FRM=96", data_reply(page_data("one")));
    r.modem.on("AT+FRM=145", data_reply(tcf(14400)));
    r.modem.on("AT+FRM=146", data_reply(page_data("two")));

    const std::uint64_t start = r.modem.now();
    EXPECT_EQ(r.run_call(), ReceiveEnd::orderly);
    // After the MCF the next CSI needs a frame mode command again.
    const std::vector<std::string> expected = {"AT+FRH=3",   "AT+FRM=96", "AT+FTH=3", "AT+FRM=96",  "AT+FRH=3",
                                               "AT+FTH=3",   "AT+FTH=3",  "AT+FRH=3", "AT+FRM=145", "AT+FTH=3",
                                               "AT+FRM=146", "AT+FRH=3",  "AT+FTH=3", "AT+FRH=3"};
    EXPECT_EQ(r.sent, expected);
    EXPECT_EQ(r.run.last_page, 2);
    EXPECT_EQ(r.run.font_size, 24);  // the last DCS decides
    EXPECT_EQ(file_text(r.raw(1)), connect_line + page_data("one") + data_end);
    EXPECT_EQ(file_text(r.raw(2)), connect_line + page_data("two") + data_end);
    EXPECT_GE(r.modem.now() - start, 291u);  // the 2 s pause after the EOM page
}

TEST(Class1Receive, DisOffersTwoDimensionalCodingAndEachDcsSetsItsPagesCoding) {
    constexpr int two_d = 0x80;  // bit 16
    const struct {
        const char* name;
        int coding;  // as the command line set it
        int first_dcs, second_dcs;
        int dis_bit;             // bit 16 of every DIS sent
        std::vector<int> pages;  // run.page_coding after the call
    } cases[] = {
        {"MR, then MH after the EOM", coding_detect, two_d, 0, two_d, {coding_detect, coding_mr, coding_mh}},
        {"MH, then MR after the EOM", coding_detect, 0, two_d, two_d, {coding_detect, coding_mh, coding_mr}},
        {"-m: offered MH only", coding_mh, 0, 0, 0, {coding_detect, coding_mh, coding_mh}},
    };
    for (const auto& c : cases) {
        Rig r;
        r.run.coding = c.coding;
        r.frames_sent("cfffcfff");
        r.frames_received(
            {dcs(v29_9600 | c.first_dcs, false), ppm(eom), dcs(v29_9600 | c.second_dcs, true), ppm(eop), ppm(0xFA)});
        r.modem.on("AT+FRM=96", data_reply(tcf(9600)));
        r.modem.on("AT+FRM=96", data_reply(page_data("one", "GGGG", c.first_dcs != 0)));
        r.modem.on("AT+FRM=96", data_reply(tcf(9600)));
        r.modem.on("AT+FRM=96", data_reply(page_data("two", "GGGG", c.second_dcs != 0)));
        EXPECT_EQ(r.run_call(), ReceiveEnd::orderly) << c.name;
        EXPECT_EQ(r.run.page_coding, c.pages) << c.name;
        const std::string sent = r.modem.sent();
        const std::string dis_head = bytes({0xFF, 0x13, 0x80, 0x00});
        int dis_count = 0;
        for (auto at = sent.find(dis_head); at != std::string::npos; at = sent.find(dis_head, at + 1), ++dis_count)
            EXPECT_EQ(static_cast<std::uint8_t>(sent[at + 4]) & two_d, c.dis_bit) << c.name;
        EXPECT_EQ(dis_count, 2) << c.name;
    }
}

// Frames kivorec sent, by their FCF octet (FF 13 then the FCF).
int frames_sent(const std::string& sent, int fcf) {
    const std::string head = bytes({0xFF, 0x13, fcf});
    int n = 0;
    for (auto at = sent.find(head); at != std::string::npos; at = sent.find(head, at + 1)) ++n;
    return n;
}
constexpr int fcf_dis_octet = 0x80, fcf_cfr_octet = 0x84, fcf_ftt_octet = 0x44, fcf_mcf_octet = 0x8C,
              fcf_rtn_octet = 0x4C;

// A training check whose zeros the line broke is answered with FTT; the
// caller's next DCS (a lower rate, unasked for: no DIS goes again) and a
// clean check get CFR.
TEST(Class1Receive, SpoiltTrainingCheckGetsFttAndTheLowerRateCfr) {
    Rig r;
    r.frames_sent("cffff");  // CSI, DIS, FTT, CFR, MCF
    r.frames_received({dcs(v17_14400, true), dcs(v17_12000, true), ppm(eop), ppm(0xFA)});
    r.modem.on("AT+FRM=145", data_reply(tcf(14400, 1350)));  // broken in the middle: 0.75 s either side
    r.modem.on("AT+FRM=121", data_reply(tcf(12000, 2000)));  // broken after 1.3 s
    r.modem.on("AT+FRM=122", data_reply(page_data("page")));
    EXPECT_EQ(r.run_call(), ReceiveEnd::orderly);
    const std::vector<std::string> expected = {"AT+FRH=3", "AT+FRM=145", "AT+FTH=3", "AT+FRH=3", "AT+FRM=121",
                                               "AT+FTH=3", "AT+FRM=122", "AT+FRH=3", "AT+FTH=3", "AT+FRH=3"};
    EXPECT_EQ(r.sent, expected);
    const std::string sent = r.modem.sent();
    EXPECT_EQ(frames_sent(sent, fcf_dis_octet), 1);
    EXPECT_EQ(frames_sent(sent, fcf_ftt_octet), 1);
    EXPECT_EQ(frames_sent(sent, fcf_cfr_octet), 1);
    EXPECT_LT(sent.find(bytes({0xFF, 0x13, fcf_ftt_octet})), sent.find(bytes({0xFF, 0x13, fcf_cfr_octet})));
    EXPECT_EQ(r.printed("Training...Failed at 14400 bps (750 ms of zeros in a row). FTT\n"), 1) << r.out;
    EXPECT_EQ(r.printed("Training...OK\nPage 1 ... OK\n"), 1) << r.out;
    EXPECT_EQ(r.run.last_page, 1);
}

// A caller that keeps sending spoilt checks is not answered for ever.
TEST(Class1Receive, EndlessSpoiltTrainingChecksEndTheCall) {
    Rig r;
    r.frames_sent("cf" + std::string(12, 'f'));
    for (int i = 0; i < 14; ++i) {
        r.frames_received({dcs(v29_9600, false)});
        r.modem.on("AT+FRM=96", data_reply(tcf(9600, 900)));
    }
    EXPECT_EQ(r.run_call(), ReceiveEnd::orderly);
    EXPECT_EQ(frames_sent(r.modem.sent(), fcf_ftt_octet), 12);
    EXPECT_EQ(r.run.last_page, 0);
}

// Each page is judged before it is answered: too many damaged lines, or
// too long a run of them, get RTN; the caller trains again (its DCS comes
// unasked) and sends the page again, which replaces the refused one.
TEST(Class1Receive, DamagedPageGetsRtnAndItsResendMcf) {
    const std::string forty(40, 'G');
    const struct {
        const char* name;
        std::string lines;
        bool refused;
    } cases[] = {
        {"clean", forty, false},
        {"2 of 40 damaged", forty.substr(2) + "BB", false},
        {"3 of 40 damaged", forty.substr(3) + "BBB", true},
        {"10 in a row", std::string(390, 'G') + std::string(10, 'B'), false},
        {"11 in a row (2.75 %)", std::string(389, 'G') + std::string(11, 'B'), true},
        {"noise", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.frames_sent(c.refused ? "cfffff" : "cfff");  // CSI, DIS, CFR, (RTN, CFR,) MCF
        r.frames_received({dcs(v29_9600, false), ppm(eop)});
        r.modem.on("AT+FRM=96", data_reply(tcf(9600)));
        r.modem.on("AT+FRM=96", data_reply(c.lines.empty() ? std::string(4000, '\x5a') : page_data("first", c.lines)));
        if (c.refused) {
            r.frames_received({dcs(v29_9600, false), ppm(eop)});
            r.modem.on("AT+FRM=96", data_reply(tcf(9600)));
            r.modem.on("AT+FRM=96", data_reply(page_data("again")));
        }
        r.frames_received({ppm(0xFA)});
        EXPECT_EQ(r.run_call(), ReceiveEnd::orderly);
        const std::string sent = r.modem.sent();
        EXPECT_EQ(frames_sent(sent, fcf_rtn_octet), c.refused ? 1 : 0);
        EXPECT_EQ(frames_sent(sent, fcf_mcf_octet), 1);
        EXPECT_EQ(frames_sent(sent, fcf_dis_octet), 1);
        EXPECT_EQ(r.call.refused_pages, c.refused ? 1 : 0);
        EXPECT_EQ(r.printed("Page 1 refused: "), c.refused ? 1 : 0) << r.out;
        EXPECT_EQ(r.printed("Page 1 ... OK\n"), c.refused ? 2 : 1) << r.out;
        EXPECT_EQ(r.run.last_page, 1);
        EXPECT_EQ(r.call.unwritten_page, 0);
        EXPECT_NE(file_text(r.raw(1)).find(c.refused ? "again" : "first"), std::string::npos);
        EXPECT_TRUE(test::read_file(r.raw(2)).empty());
    }
}

// The limits come from the run (kivo.cfg), and a page refused that the
// caller never sends again is not taken for received.
TEST(Class1Receive, RefusedPageNotSentAgainIsNotReceived) {
    Rig r;
    r.run.page_limits = PageLimits{50, 3};
    r.frames_sent("cffff");  // CSI, DIS, CFR, MCF, RTN
    r.frames_received({dcs(v29_9600, false), ppm(mps), ppm(eop), ppm(0xFA)});
    r.modem.on("AT+FRM=96", data_reply(tcf(9600)));
    r.modem.on("AT+FRM=96", data_reply(page_data("one", "GGGBBBGGG")));  // 3 in a row: within the limit
    r.modem.on("AT+FRM=96", data_reply(page_data("two", "GGGBBBBGGGGGG")));
    EXPECT_EQ(r.run_call(), ReceiveEnd::hang_up);
    EXPECT_EQ(r.printed("Page 2 refused: 4 of 13 lines damaged, 4 in a row. RTN\n"), 1) << r.out;
    EXPECT_EQ(r.printed("Disconnected by remote FAX\nPage 2 refused and not sent again\n"), 1) << r.out;
    EXPECT_EQ(r.call.refused_pages, 1);
    EXPECT_EQ(r.run.last_page, 2);
    EXPECT_EQ(r.call.unwritten_page, 2);  // the decoding stops before it
}

TEST(Class1Receive, FailedNegotiationsEndTheCall) {
    const struct {
        bool after_eom;
        int failures;  // failed receptions in a row that end the call
    } rows[] = {{false, 5}, {true, 4}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.after_eom);
        Rig r;
        // CSI, DIS pairs; after an EOM page also CFR and MCF in between.
        r.frames_sent(row.after_eom ? "cfffcfcfcfcf" : "cfcfcfcfcf");
        if (row.after_eom) {
            r.frames_received({dcs(v29_9600, false), ppm(eom)});
            r.modem.on("AT+FRM=96", data_reply(tcf(9600)));
            r.modem.on("AT+FRM=96", data_reply(page_data("page")));
        }
        EXPECT_EQ(r.run_call(), ReceiveEnd::hang_up);
        EXPECT_EQ(count(r.sent, "AT+FRH=3"), row.failures + (row.after_eom ? 2 : 0));
        EXPECT_EQ(r.printed("Frame receive error. Try again.\n"), row.failures - 1);
        EXPECT_EQ(r.printed("Frame receive error. Abort.\n"), 1);
    }
}

TEST(Class1Receive, FinalNssWithoutDcsDisconnects) {
    Rig r;
    r.frames_sent("cf");
    r.frames_received({tsi("X"), bytes({0xFF, 0x13, 0x23, 0x00})});
    EXPECT_EQ(r.run_call(), ReceiveEnd::hang_up);
    EXPECT_EQ(r.printed("No DCS frame. disconnect\n"), 1);
    EXPECT_EQ(r.call.frame_nss_in.length, 6);
    EXPECT_EQ(count(r.sent, "AT+FRM=96"), 0);
    EXPECT_EQ(r.run.last_page, 0);
}

TEST(Class1Receive, PostMessageCommandsThatEndTheCall) {
    const struct {
        std::vector<std::string> ppms;  // after the page
        bool wrong;                     // "Wrong Frame received" printed
    } rows[] = {
        {{ppm(0x8E)}, true},  // EOM, MPS and EOP with the X bit clear
        {{ppm(0x4E)}, true},
        {{ppm(0x2E)}, true},
        {{ppm(mps, false), ppm(eop)}, false},  // a non-final frame first: the final one decides
    };
    for (const auto& row : rows) {
        Rig r;
        r.frames_sent("cfff");
        r.frames_received({dcs(v29_9600, false)});
        r.frames_received(row.ppms);
        r.modem.on("AT+FRM=96", data_reply(tcf(9600)));
        r.modem.on("AT+FRM=96", data_reply(page_data("page")));
        EXPECT_EQ(r.run_call(), ReceiveEnd::orderly);
        EXPECT_EQ(r.printed("Wrong Frame received\nHDLC =  ff 13"), row.wrong ? 1 : 0) << r.out;
        EXPECT_EQ(r.printed("Last Page Received\n"), 1) << r.out;
        EXPECT_EQ(r.run.last_page, 1);
        EXPECT_EQ(file_text(r.raw(1)), connect_line + page_data("page") + data_end);
        // MCF (FF 13 8C) went out after the page.
        EXPECT_NE(r.modem.sent().find(bytes({0xFF, 0x13, 0x8C, 0x10, 0x03})), std::string::npos);
    }
}

TEST(Class1Receive, PageCaptureTimeOutLeavesTheRepliesSeen) {
    Rig r;
    r.frames_sent("cfff");
    r.frames_received({dcs(v29_9600, false)});
    r.modem.on("AT+FRM=96", data_reply(tcf(9600)));
    // The page's DLE ETX never comes; the modem's NO CARRIER and the
    // post-message frame come after the capture's time-out.
    r.modem.on("AT+FRM=96", {{2, connect_line}, {10, page_data("lost page")}, {24100, no_carrier}});
    r.frames_received({ppm(eop)});
    EXPECT_EQ(r.run_call(), ReceiveEnd::orderly);
    EXPECT_EQ(r.printed("Page 1 ... OK\n"), 1) << r.out;
    EXPECT_EQ(r.printed("PPM receive error"), 0) << r.out;
    EXPECT_EQ(file_text(r.raw(1)), connect_line + page_data("lost page"));
}

// A page whose carrier the modem never connects to (it missed the
// training, or heard the caller's next frame first: +FCERROR) is given up
// after some seconds instead of the page's 165 s: the modem is taken off it
// (CAN) when it still listens, and what the caller says next decides. Its
// post-page command gets RTN, and the page comes again after a new
// training; a DCS (the caller missed the CFR) is trained on at once; DCN
// ends the call with the page lost.
TEST(Class1Receive, PageWhoseCarrierNeverConnectsIsGivenUpAndTheCallerHeard) {
    const std::string fcerror = "\r\n+FCERROR\r\n";
    const struct {
        const char* name;
        std::vector<ScriptedModem::Chunk> page_reply;  // to the page's receive command
        std::vector<std::string> then;                 // the caller's frames after it
        const char* frames_out;                        // what kivorec sends, as Rig::frames_sent
        int rtn;                                       // RTN sent for the missed page
        std::vector<std::string> printed;              // each once
    } cases[] = {
        {"no reply", {}, {ppm(eop)}, "cfffff", 1, {"Page 1 ... No carrier (no reply)\n", "Page 1 not received. RTN\n"}},
        {"+FCERROR",
         {{300, fcerror}},
         {ppm(eop)},
         "cfffff",
         1,
         {"Page 1 ... No carrier (+FCERROR)\n", "Page 1 not received. RTN\n"}},
        {"the caller missed the CFR",
         {},
         {tsi("555"), dcs(v29_9600, false)},
         "cffff",
         0,
         {"Page 1 ... No carrier (no reply)\n", "DCS received again\nTraining...OK\nPage 1 ... OK\n"}},
        {"DCN",
         {{300, fcerror}},
         {ppm(0xFA)},
         "cff",
         0,
         {"Page 1 ... No carrier (+FCERROR)\n", "DCN -> Remote FAX disconnected.\nPage 1 lost\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool ends = std::string(c.name) == "DCN";
        Rig r;
        r.frames_sent(c.frames_out);
        r.frames_received({dcs(v29_9600, false)});
        r.modem.on("AT+FRM=96", data_reply(tcf(9600)));
        r.modem.on("AT+FRM=96", c.page_reply);
        r.frames_received(c.then);
        if (!ends) {
            if (c.rtn > 0) r.frames_received({dcs(v29_9600, false)});
            r.modem.on("AT+FRM=96", data_reply(tcf(9600)));
            r.modem.on("AT+FRM=96", data_reply(page_data("again")));
            r.frames_received({ppm(eop), ppm(0xFA)});
        }
        const std::uint64_t start = r.modem.now();
        EXPECT_EQ(r.run_call(), ends ? ReceiveEnd::hang_up : ReceiveEnd::orderly);
        EXPECT_LT(r.modem.now() - start, 6000u);
        for (const std::string& text : c.printed) EXPECT_EQ(r.printed(text), 1) << r.out;
        const std::string sent = r.modem.sent();
        EXPECT_EQ(sent.find('\x18') != std::string::npos, c.page_reply.empty());
        EXPECT_EQ(frames_sent(sent, fcf_rtn_octet), c.rtn);
        EXPECT_EQ(frames_sent(sent, fcf_dis_octet), 1);
        EXPECT_EQ(frames_sent(sent, fcf_mcf_octet), ends ? 0 : 1);
        EXPECT_EQ(r.call.refused_pages, c.rtn);
        EXPECT_EQ(r.call.unwritten_page, ends ? 1 : 0);
        if (ends)
            EXPECT_TRUE(test::read_file(r.raw(1)).empty());
        else
            EXPECT_EQ(file_text(r.raw(1)), connect_line + page_data("again") + data_end);
    }
}

TEST(Class1Receive, PageFileThatCannotBeWrittenIsReported) {
    Rig r;
    r.run.dir_part = r.dir.path() + "missing/";
    r.frames_sent("cfff");
    r.frames_received({dcs(v29_9600, false), ppm(eop)});
    r.modem.on("AT+FRM=96", data_reply(tcf(9600)));
    r.modem.on("AT+FRM=96", data_reply(page_data("page")));
    // The page is not confirmed: the caller must not count it as delivered.
    EXPECT_EQ(r.run_call(), ReceiveEnd::hang_up);
    EXPECT_EQ(r.printed("\aCan not create " + r.dir.path() + "missing/temp001.fxr: "), 1) << r.out;
    EXPECT_EQ(r.printed("Page 1 not confirmed. Hang up.\n"), 1) << r.out;
    EXPECT_EQ(r.call.unwritten_page, 1);
    EXPECT_EQ(r.modem.sent().find(bytes({0xFF, 0x13, 0x8C})), std::string::npos);
}

TEST(Class1Receive, NoPostMessageCommandTwiceHangsUpWithoutThePage) {
    Rig r;
    r.frames_sent("cff");
    r.frames_received({dcs(v29_9600, false)});
    r.modem.on("AT+FRM=96", data_reply(tcf(9600)));
    r.modem.on("AT+FRM=96", data_reply(page_data("page")));
    EXPECT_EQ(r.run_call(), ReceiveEnd::hang_up);
    EXPECT_EQ(r.printed("PPM receive error. Try again.\nPPM receive error. Abort.\nPage 1 lost\n"), 1) << r.out;
    EXPECT_EQ(r.run.last_page, 1);
    // Marked, so that the decoding never takes an older temp001.fxr for it.
    EXPECT_EQ(r.call.unwritten_page, 1);
    EXPECT_TRUE(test::read_file(r.raw(1)).empty());
}

// The device unplugged, or a stop request, while the second page comes in:
// the call ends at once (not after the page's 165 s capture limit), the
// first page is kept, and the second is reported lost.
TEST(Class1Receive, DeviceGoneOrStopMidPageKeepsThePagesReceivedWhole) {
    for (const bool unplug : {true, false}) {
        SCOPED_TRACE(unplug ? "unplugged" : "stop request");
        Rig r;
        r.frames_sent("cfff");
        r.frames_received({dcs(v29_9600, false), ppm(mps)});
        r.modem.on("AT+FRM=96", data_reply(tcf(9600)));
        r.modem.on("AT+FRM=96", data_reply(page_data("page one")));
        r.modem.at_command("AT+FRM=96", [&r, unplug] {
            if (unplug)
                r.modem.unplug();
            else
                stop_signal_simulate(SIGTERM);
        });
        const std::uint64_t start = r.modem.now();
        EXPECT_EQ(r.run_call(), ReceiveEnd::hang_up);
        stop_signal_clear();
        EXPECT_LT(r.modem.now() - start, 300u);
        EXPECT_EQ(r.printed("\nPages 1 to 1 received whole; page 2 lost\n"), 1) << r.out;
        EXPECT_EQ(r.printed(unplug ? "is gone" : "Interrupted by SIGTERM: ending the call\n"), 1) << r.out;
        EXPECT_EQ(r.call.unwritten_page, 2);
        EXPECT_EQ(file_text(r.raw(1)), connect_line + page_data("page one") + data_end);
        EXPECT_TRUE(test::read_file(r.raw(2)).empty());
    }
}

// ---- Error correction -------------------------------------------------------

// A DCS choosing error correction (FIF octet 4, bit 27).
std::string dcs_ecm(int rates) { return bytes({0xFF, 0x13, 0x83, 0x00, rates | 0x02, 0xF0, 0x04}); }
std::string pps(int ppm_octet, int page, int block, int frames) {
    return bytes({0xFF, 0x13, 0xBF, ppm_octet, page, block, frames - 1});
}
std::string eor(int ppm_octet) { return bytes({0xFF, 0x13, 0xCF, ppm_octet}); }
std::string ctc(int rates) { return bytes({0xFF, 0x13, 0x13, 0x00, rates | 0x02}); }
const std::string dcn = bytes({0xFF, 0x13, 0xFB});

// One block's transmission: the frames `which` marks at bit level
// (data_reply doubles its DLEs as the modem does).
std::string block_on_line(const std::vector<std::uint8_t>& data, const std::vector<int>& which) {
    EcmFrameMap map{};
    for (int n : which) ecm_map_set(map, n);
    const std::vector<std::uint8_t> bits = ecm_block_bits(data.data(), data.size(), ecm_frame_octets, map);
    return std::string(bits.begin(), bits.end());
}

// Every frame of a kind kivorec sent, found by its FCF octet.
std::vector<std::string> frames_of_kind(const std::string& sent, int fcf_octet) {
    std::vector<std::string> out;
    const std::string head = bytes({0xFF, 0x13, fcf_octet});
    for (auto at = sent.find(head); at != std::string::npos; at = sent.find(head, at + 1))
        out.push_back(sent.substr(at, sent.find("\x10\x03", at) - at));
    return out;
}

std::string ppr_of(const std::vector<int>& frames) {
    EcmFrameMap map{};
    for (int n : frames) ecm_map_set(map, n);
    return bytes({0xFF, 0x13, 0xBC}) + std::string(map.begin(), map.end());
}

TEST(Class1Receive, ErrorCorrectionKeepsGoodFramesAndAsksForTheRest) {
    std::vector<std::uint8_t> data(1000);  // four frames, the last one short
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 0x10 * (i % 3));
    constexpr int eop_octet = 0x2F, v17_12000 = 0x28;
    const struct {
        const char* name;
        std::vector<std::string> frames;                                      // after the DCS
        std::vector<std::pair<std::string, std::vector<int>>> transmissions;  // command, frames on the line
        std::string after_data_frames;  // 'f' for each final frame kivorec sends after CFR
        std::vector<std::string> pprs;  // the PPRs kivorec sent
        std::vector<int> stored;        // frames in the raw page file
        const char* printed;
    } cases[] = {
        {"whole at once",
         {pps(eop_octet, 0, 0, 4), dcn},
         {{"AT+FRM=146", {0, 1, 2, 3}}},
         "f",
         {},
         {0, 1, 2, 3},
         "Page 1 ... "},
        {"one frame lost, then sent again",
         {pps(eop_octet, 0, 0, 4), pps(eop_octet, 0, 0, 4), dcn},
         {{"AT+FRM=146", {0, 1, 3}}, {"AT+FRM=146", {2}}},
         "ff",
         {ppr_of({2})},
         {0, 1, 2, 3},
         "PPR 1 ... "},
        {"the last frame lost, CTC, then at 12000 with long training",
         {pps(eop_octet, 0, 0, 4), ctc(v17_12000), pps(eop_octet, 0, 0, 4), dcn},
         {{"AT+FRM=146", {0, 1, 2}}, {"AT+FRM=121", {3}}},
         "fff",
         {ppr_of({3})},
         {0, 1, 2, 3},
         "CTC ... "},
        {"a transmission the modem missed (+FCERROR): every frame asked for",
         {pps(eop_octet, 0, 0, 4), pps(eop_octet, 0, 0, 4), dcn},
         {{"AT+FRM=146", {-1}}, {"AT+FRM=146", {0, 1, 2, 3}}},
         "ff",
         {ppr_of({0, 1, 2, 3})},
         {0, 1, 2, 3},
         "No data 3 ... "},
        {"EOR: the block kept as it came",
         {pps(eop_octet, 0, 0, 4), eor(eop_octet), dcn},
         {{"AT+FRM=146", {0, 2, 3}}},
         "ff",
         {ppr_of({1})},
         {0, 2, 3},
         "EOR, frames missing ... "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.frames_sent("cff" + c.after_data_frames);  // CSI, DIS, CFR, then the answers
        std::vector<std::string> frames = {dcs_ecm(v17_14400)};
        frames.insert(frames.end(), c.frames.begin(), c.frames.end());
        r.frames_received(frames);
        r.modem.on("AT+FRM=145", data_reply(tcf(14400)));
        for (const auto& [command, which] : c.transmissions) {
            if (which == std::vector<int>{-1})
                r.modem.on(command, "\r\n+FCERROR\r\n", 5);
            else
                r.modem.on(command, data_reply(block_on_line(data, which)));
        }

        EXPECT_EQ(r.run_call(), ReceiveEnd::orderly) << r.out;
        EXPECT_EQ(r.printed(c.printed), 1) << r.out;
        const std::string sent = r.modem.sent();
        // The DIS offers error correction.
        const auto dis = frames_of_kind(sent, 0x80);
        ASSERT_EQ(dis.size(), 1u);
        EXPECT_EQ(static_cast<std::uint8_t>(dis[0][6]) & 0x04, 0x04);
        EXPECT_EQ(frames_of_kind(sent, 0xBC), c.pprs);
        std::vector<std::uint8_t> expected(connect_line.begin(), connect_line.end());
        for (int n : c.stored) {
            const auto from = data.begin() + n * ecm_frame_octets;
            expected.insert(expected.end(), from, std::min(from + ecm_frame_octets, data.end()));
        }
        expected.insert(expected.end(), data_end.begin(), data_end.end());
        EXPECT_TRUE(test::read_file(r.raw(1)) == expected);
        const bool eor_case = std::string(c.name).starts_with("EOR");
        EXPECT_EQ(frames_of_kind(sent, 0x8C).size(), eor_case ? 0u : 1u);  // MCF
        EXPECT_EQ(frames_of_kind(sent, 0x1C).size(), eor_case ? 1u : 0u);  // ERR
    }
}

TEST(Class1Receive, ErrorCorrectionWithT6MarksTheRawPageFile) {
    // A DCS choosing T.6: the page's data is stored after the marker that
    // tells its coding, and the page is noted as T.6.
    Rig r;
    const std::vector<std::uint8_t> data = {0x26, 0xA0, 0x00, 0x08, 0x80, 0x00, 0x08, 0x10};
    r.frames_sent("cfff");
    r.frames_received({bytes({0xFF, 0x13, 0x83, 0x00, v17_14400 | 0x02, 0xF0, 0x44}), pps(0x2F, 0, 0, 1), dcn});
    r.modem.on("AT+FRM=145", data_reply(tcf(14400)));
    r.modem.on("AT+FRM=146", data_reply(block_on_line(data, {0})));
    EXPECT_EQ(r.run_call(), ReceiveEnd::orderly) << r.out;
    const auto dis = frames_of_kind(r.modem.sent(), 0x80);
    ASSERT_EQ(dis.size(), 1u);
    EXPECT_EQ(static_cast<std::uint8_t>(dis[0][6]), 0x44);  // ECM and T.6 offered
    const std::string raw = file_text(r.raw(1));
    EXPECT_EQ(raw, std::string(raw_page_marker(coding_t6)) + std::string(data.begin(), data.end()));
    ASSERT_GE(r.run.page_coding.size(), 2u);
    EXPECT_EQ(r.run.page_coding[1], coding_t6);
}

TEST(Class1Receive, MinusEOffersNoErrorCorrection) {
    Rig r;
    r.run.no_ecm = true;
    r.frames_sent("cfff");
    r.frames_received({dcs(v17_14400, false), ppm(eop), ppm(0xFA)});
    r.modem.on("AT+FRM=145", data_reply(tcf(14400)));
    r.modem.on("AT+FRM=146", data_reply(page_data("one")));
    EXPECT_EQ(r.run_call(), ReceiveEnd::orderly);
    const auto dis = frames_of_kind(r.modem.sent(), 0x80);
    ASSERT_EQ(dis.size(), 1u);
    EXPECT_EQ(static_cast<std::uint8_t>(dis[0][6]) & 0x04, 0);
    EXPECT_EQ(file_text(r.raw(1)), connect_line + page_data("one") + data_end);
}

// A frame the line spoilt: the modem passes it on and then says ERROR.
std::string spoilt_reply(const std::string& octets) {
    std::string s = frame_reply(octets);
    return s.substr(0, s.size() - ok_line.size()) + "\r\nERROR\r\n";
}

// The answering side's recovery from a bad line, as T.30 has it: each row
// what the caller sends and the modem hears, and what kivorec must make of
// it. Every row ends with the page received whole.
TEST(Class1Receive, RecoveryFromLostAndSpoiltFrames) {
    std::vector<std::uint8_t> data(600);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const std::string block = block_on_line(data, {0, 1, 2});
    const std::string page = page_data("page");
    using Reply = std::vector<ScriptedModem::Chunk>;
    const Reply fcerror{{5, "\r\n+FCERROR\r\n"}};
    const Reply silence{};
    const struct {
        const char* name;
        std::vector<std::string> heard;                       // the modem's answer to each "AT+FRH=3"
        std::vector<std::pair<std::string, Reply>> carriers;  // to each data receive command
        const char* frames_out;                               // as Rig::frames_sent
        int dis, cfr, ftt;                                    // frames kivorec sends
        bool ecm;
    } cases[] = {
        // The TSI spoilt: listened on for the DCS that follows, no DIS
        // sent into it.
        {"spoilt TSI",
         {spoilt_reply(tsi("555")), frame_reply(dcs(v29_9600, false)), frame_reply(ppm(eop)), frame_reply(ppm(0xFA))},
         {{"AT+FRM=96", data_reply(tcf(9600))}, {"AT+FRM=96", data_reply(page)}},
         "cfff",
         1,
         1,
         0,
         false},
        // The modem never connects to the training check: it is answered
        // with FTT, and the caller's next DCS is waited for, not taken for
        // the end of the call.
        {"training check missed",
         {frame_reply(dcs(v29_9600, false)), frame_reply(tsi("555")), frame_reply(dcs(v29_9600, false)),
          frame_reply(ppm(eop)), frame_reply(ppm(0xFA))},
         {{"AT+FRM=96", silence}, {"AT+FRM=96", data_reply(tcf(9600))}, {"AT+FRM=96", data_reply(page)}},
         "cffff",
         1,
         1,
         1,
         false},
        {"training check missed (+FCERROR)",
         {frame_reply(dcs(v29_9600, false)), frame_reply(dcs(v29_9600, false)), frame_reply(ppm(eop)),
          frame_reply(ppm(0xFA))},
         {{"AT+FRM=96", fcerror}, {"AT+FRM=96", data_reply(tcf(9600))}, {"AT+FRM=96", data_reply(page)}},
         "cfff",
         1,
         1,
         0,
         false},
        // The caller missed the CFR under error correction: its repeated
        // DCS is answered again, and the block follows the new training.
        {"DCS repeated after CFR, error correction",
         {frame_reply(dcs_ecm(v17_14400)), frame_reply(tsi("555")), frame_reply(dcs_ecm(v17_14400)),
          frame_reply(pps(0x2F, 0, 0, 3)), frame_reply(dcn)},
         {{"AT+FRM=145", data_reply(tcf(14400))},
          {"AT+FRM=146", fcerror},
          {"AT+FRM=145", data_reply(tcf(14400))},
          {"AT+FRM=146", data_reply(block)}},
         "cffff",
         1,
         2,
         0,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.frames_sent(c.frames_out);
        for (const std::string& h : c.heard) r.modem.on("AT+FRH=3", h);
        for (const auto& [command, reply] : c.carriers) r.modem.on(command, reply);
        EXPECT_EQ(r.run_call(), ReceiveEnd::orderly) << r.out;
        const std::string sent = r.modem.sent();
        EXPECT_EQ(frames_sent(sent, fcf_dis_octet), c.dis);
        EXPECT_EQ(frames_sent(sent, fcf_cfr_octet), c.cfr);
        EXPECT_EQ(frames_sent(sent, fcf_ftt_octet), c.ftt);
        EXPECT_EQ(frames_sent(sent, fcf_mcf_octet), 1);
        EXPECT_EQ(r.run.last_page, 1);
        EXPECT_EQ(r.call.unwritten_page, 0);
        if (c.ecm)
            EXPECT_EQ(file_text(r.raw(1)), connect_line + std::string(data.begin(), data.end()) + data_end);
        else
            EXPECT_EQ(file_text(r.raw(1)), connect_line + page + data_end);
    }
}

// A caller that repeats its DCS within a page for ever (it never takes the
// CFR) does not keep the call open: the repeats count as failed trainings.
TEST(Class1Receive, DcsRepeatedWithinAnErrorCorrectedPageForEverEndsTheCall) {
    Rig r;
    r.frames_sent("cf" + std::string(20, 'f'));
    for (int i = 0; i < 16; ++i) {
        r.frames_received({dcs_ecm(v17_14400)});
        r.modem.on("AT+FRM=145", data_reply(tcf(14400)));
        r.modem.on("AT+FRM=146", "\r\n+FCERROR\r\n", 5);
    }
    EXPECT_EQ(r.run_call(), ReceiveEnd::hang_up);
    EXPECT_EQ(frames_sent(r.modem.sent(), fcf_cfr_octet), 12);
    EXPECT_EQ(r.call.unwritten_page, 1);
}

}  // namespace
}  // namespace kivo

// kivosend's Class 1 call against the scripted modem: reading DIS and the
// speed choice as tables, then whole calls from the connection to the last
// post-page exchange, each written as the far end's answers and checked by
// what kivosend sent, printed and reached.
#include "send/class1.h"
#include "send/page_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "modem/ecm.h"
#include "modem/modem.h"
#include "modem/serial.h"
#include "modem/timer.h"
#include "platform/console.h"
#include "document/input_files.h"
#include "coding/mr_decoder.h"
#include "support/fax_decode.h"
#include "support/page_check.h"
#include "support/frame_bytes.h"
#include "support/scripted_modem.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

using test::bytes;
using test::frame_of;
using test::octets_of;

// Frames of the far end as the modem hands them over.
std::string dis(int fif2, int fif3 = 0xF0) { return bytes({0xFF, 0x13, 0x80, 0x00, fif2, fif3, 0x00}); }
std::string csi(const std::string& as_sent, bool final_frame = false) {
    return bytes({0xFF, final_frame ? 0x13 : 0x03, 0x40}) + as_sent;
}
const std::string cfr = bytes({0xFF, 0x13, 0x84});
const std::string ftt = bytes({0xFF, 0x13, 0x44});
const std::string mcf = bytes({0xFF, 0x13, 0x8C});
const std::string rtn = bytes({0xFF, 0x13, 0x4C});
const std::string rtp = bytes({0xFF, 0x13, 0xCC});
const std::string crp = bytes({0xFF, 0x13, 0x1A});
const std::string dcn = bytes({0xFF, 0x13, 0xFA});
const std::string no_frame;  // the modem finds no frame: "AT+FRH=3" goes unanswered

constexpr int rate_v17 = 0x2C;   // 1,1,0,1: V.27ter, V.29 and V.17
constexpr int rate_v29 = 0x0C;   // 1,1,0,0: V.27ter and V.29
constexpr int rate_none = 0x3C;  // 1,1,1,1: not a known value
constexpr std::uint16_t all_rows = 0x7FFF;

// A frame on the line: DLE doubled, two check octets, DLE ETX, then "OK".
std::string on_line(const std::string& octets) {
    std::string s;
    for (char c : octets) {
        s.push_back(c);
        if (c == '\x10') s.push_back(c);
    }
    return s + "\x5A\xA5\x10\x03\r\nOK\r\n";
}

// A frame the line spoilt: the modem passes it on and then says ERROR
// (its check is wrong).
std::string spoilt(const std::string& octets) {
    std::string s = "\r\nCONNECT\r\n" + on_line(octets);
    return s.substr(0, s.size() - 6) + "\r\nERROR\r\n";
}

// What kivosend sent, as a list: commands, frames by name, the training
// check with its length, pages, CAN.
std::vector<std::string> conversation(const std::string& sent) {
    std::vector<std::string> out;
    std::size_t i = 0;
    auto block_end = [&](std::size_t from) {  // just past the DLE ETX
        for (std::size_t k = from; k + 1 < sent.size(); ++k) {
            if (sent[k] != '\x10') continue;
            if (sent[k + 1] == '\x03') return k + 2;
            ++k;
        }
        return sent.size();
    };
    while (i < sent.size()) {
        const auto c = static_cast<std::uint8_t>(sent[i]);
        if (c == 'A') {
            const std::size_t end = sent.find('\r', i);
            out.push_back(sent.substr(i, end - i));
            i = end == std::string::npos ? sent.size() : end + 1;
        } else if (c == 0x18) {
            out.push_back("CAN");
            ++i;
        } else if (c == 0x00) {
            const std::size_t end = block_end(i);
            out.push_back("TCF " + std::to_string(end - i - 2));
            i = end;
        } else if (c == 0xFF && i + 1 < sent.size() && sent[i + 1] == '\xFF') {
            out.push_back("PAGE");
            i = block_end(i);
        } else if (c == 0x7E) {
            out.push_back("BLOCK");
            i = block_end(i);
        } else if (c == 0xFF && i + 2 < sent.size()) {
            switch (static_cast<std::uint8_t>(sent[i + 2])) {
            case 0x43: out.push_back("TSI"); break;
            case 0x83: out.push_back("DCS"); break;
            case 0x4F: out.push_back("MPS"); break;
            case 0x2F: out.push_back("EOP"); break;
            case 0xFB: out.push_back("DCN"); break;
            case 0xBF: out.push_back("PPS"); break;
            case 0x13: out.push_back("CTC"); break;
            case 0xCF: out.push_back("EOR"); break;
            case 0x6F: out.push_back("RR"); break;
            default: out.push_back("frame?"); break;
            }
            i = block_end(i);
        } else {
            out.push_back("byte?");
            ++i;
        }
    }
    return out;
}

using Steps = std::vector<std::string>;

// The far end's answer to one "AT+FRH=3": a frame as far_end takes it, and
// the ticks after the command that it comes.
struct Answer {
    Answer(std::string f, std::uint32_t ticks = 1) : frame(std::move(f)), after(ticks) {}
    std::string frame;
    std::uint32_t after;
};

// The exchange of one training: TSI and DCS, the check, the far end's answer.
Steps training(int code) { return {"AT+FTH=3", "TSI", "DCS", "AT+FTM=" + std::to_string(code), "TCF", "AT+FRH=3"}; }
// One page and its post-page message.
Steps page(int code, const char* ppm) {
    return {"AT+FTM=" + std::to_string(code), "PAGE", "AT+FTH=3", ppm, "AT+FRH=3"};
}
Steps operator+(Steps a, const Steps& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The conversation without the training checks' lengths (checked apart).
Steps without_lengths(Steps s) {
    for (auto& step : s)
        if (step.rfind("TCF ", 0) == 0) step = "TCF";
    return s;
}

class Class1Send : public ::testing::Test {
protected:
    void SetUp() override {
        serial_select_port(m.port, 2, 3, 6);
        restart();
        console_capture_output(&screen);
    }
    // A fresh modem and call state for the next call of a test.
    void restart() {
        serial_close(m.port);
        modem.reset();
        modem = std::make_unique<test::ScriptedModem>();
        ASSERT_EQ(serial_open(m.port), 1);
        c1 = Class1Call(m);
    }
    void TearDown() override {
        console_capture_output(nullptr);
        serial_close(m.port);
        modem.reset();
    }

    // A fresh call of a text of `pages` pages at `font`, prepared and page 1
    // loaded.
    void prepare(int pages, int font = 16) {
        restart();
        doc = test::make_document(tmp.path(), font, "LETTER.TXT");
        std::string text = "Page text\n";
        for (int p = 1; p < pages; ++p) text += "\fPage text\n";
        std::ofstream(tmp.path() + "LETTER.TXT", std::ios::binary) << text;
        testing::internal::CaptureStdout();
        const bool ok = prepare_pages(doc);
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << log;
        ASSERT_EQ(doc.render.page_total, pages);
        call = std::make_unique<SendCall>(doc, m);
        call->local_id = "555 1234";
        call->local_id.resize(20, ' ');
        call->stage = SendStage::not_negotiated;
        c1.modem_speed_mask = all_rows;
        build_frames(c1, *call);
    }

    // The far end after the connection: its frames (the first is already
    // being received), then the answer to each "AT+FRH=3" in order.
    // A frame is given as its octets, or as the modem's whole reply (see
    // spoilt).
    void far_end(const std::vector<std::string>& first_frames, const std::vector<std::string>& answers) {
        far_end_timed(first_frames, std::vector<Answer>(answers.begin(), answers.end()));
    }
    // The same with answers that come later than at once.
    void far_end_timed(const std::vector<std::string>& first_frames, const std::vector<Answer>& answers) {
        const auto reply = [](const std::string& a) {
            return a.empty() || a.starts_with("\r\n") ? a : "\r\nCONNECT\r\n" + on_line(a);
        };
        modem->send(reply(first_frames[0]), 5);
        for (std::size_t k = 1; k < first_frames.size(); ++k) modem->on("AT+FRH=3", reply(first_frames[k]));
        for (const Answer& a : answers) modem->on("AT+FRH=3", reply(a.frame), a.after);
        // Every command to transmit is accepted, every block confirmed:
        // "CONNECT" after a non-final frame, "OK" otherwise.
        for (int k = 0; k < 40; ++k) {
            modem->on("AT+FTH=3", "\r\nCONNECT\r\n");
            for (int code : {24, 48, 72, 73, 74, 96, 97, 98, 121, 122, 145, 146})
                modem->on("AT+FTM=" + std::to_string(code), "\r\nCONNECT\r\n");
        }
    }
    // The modem's answers to the blocks kivosend ends with DLE ETX, in order.
    void blocks_confirmed(const Steps& expected) {
        for (const std::string& s : expected) {
            if (s == "TSI") modem->on_data_end("\r\nCONNECT\r\n");
            if (s == "DCS" || s == "TCF" || s == "PAGE" || s == "MPS" || s == "EOP" || s == "BLOCK" || s == "PPS" ||
                s == "CTC" || s == "EOR" || s == "RR")
                modem->on_data_end("\r\nOK\r\n");
        }
    }

    CallEnd run() {
        testing::internal::CaptureStdout();
        const CallEnd end = class1_send_fax(c1, *call);
        out = testing::internal::GetCapturedStdout();
        return end;
    }
    Steps sent() { return conversation(modem->take_sent()); }
    void expect_output_ends(const std::string& tail) { EXPECT_TRUE(out.ends_with(tail)) << out; }

    ModemSession m{send_modem_policy};
    std::unique_ptr<test::ScriptedModem> modem;
    test::TempDir tmp;
    Document doc;
    std::unique_ptr<SendCall> call;
    Class1Call c1{m};
    std::string screen;
    std::string out;
};

// ---- Pure pieces --------------------------------------------------------------

TEST(Class1Negotiation, DisRateFieldAndModemListChooseTheRow) {
    const std::uint16_t v29_modem = speed_mask_from_list("3,24,48,72,96");
    const struct {
        std::uint16_t modem;
        int rate_field;
        std::vector<int> rows;  // first choice, then each fallback
    } cases[] = {
        // V.17 first, then V.29, then V.27ter; never a V.33 row.
        {all_rows, rate_v17, {13, 10, 7, 4, 6, 3, 2, 1}},
        {all_rows, rate_v29, {6, 3, 2, 1}},
        {all_rows, 0x1C, {12, 9, 6, 3, 2, 1}},  // 1,1,1,0
        {all_rows, 0x04, {6, 3}},               // 1,0,0,0
        {all_rows, 0x08, {2, 1}},               // 0,1,0,0
        {all_rows, 0x00, {1}},                  // 0,0,0,0
        {v29_modem, rate_v17, {6, 3, 2, 1}},
        {speed_mask_from_list("24,48,72,96,121,122"), rate_v17, {10, 6, 3, 2, 1}},  // a modem without 14400
        {speed_mask_from_list("3,24,48,72,96,121,145"), 0x1C, {12, 9, 6, 3, 2, 1}},
        {all_rows, rate_none, {}},
        {all_rows, 0x24, {}},  // 1,0,0,1
    };
    for (const auto& c : cases) {
        const DisChoice d = read_dis(frame_of(dis(c.rate_field)), c.modem, false);
        EXPECT_EQ(d.known_rate, !c.rows.empty()) << c.rate_field;
        std::vector<int> rows;
        for (int r = next_speed_row(d.allowed, 0, true); r != 0; r = next_speed_row(d.allowed, r, false))
            rows.push_back(r);
        EXPECT_EQ(rows, c.rows) << "modem " << c.modem << " rate field " << c.rate_field;
    }
}

TEST(Class1Negotiation, ScanTimePerResolution) {
    const struct {
        int fif3;
        int standard_ms, standard_dcs, fine_ms, fine_dcs;
    } cases[] = {
        {0x00, 20, 0x80, 20, 0x80}, {0x40, 40, 0xC0, 40, 0xC0}, {0x20, 10, 0xA0, 10, 0xA0},
        {0x60, 10, 0xA0, 5, 0x90},  // 0,1,1
        {0x10, 5, 0x90, 5, 0x90},   {0x50, 40, 0xC0, 20, 0x80}, {0x30, 20, 0x80, 10, 0xA0},
        {0x70, 0, 0xF0, 0, 0xF0},   {0x8F, 20, 0x80, 20, 0x80},  // other bits play no part
    };
    for (const auto& c : cases) {
        const DisChoice standard = read_dis(frame_of(dis(rate_v29, c.fif3)), all_rows, false);
        const DisChoice fine = read_dis(frame_of(dis(rate_v29, c.fif3)), all_rows, true);
        EXPECT_EQ(standard.min_scan_ms, c.standard_ms) << c.fif3;
        EXPECT_EQ(standard.dcs_fif3, c.standard_dcs) << c.fif3;
        EXPECT_EQ(fine.min_scan_ms, c.fine_ms) << c.fif3;
        EXPECT_EQ(fine.dcs_fif3, c.fine_dcs) << c.fif3;
    }
    // A DIS cut short before its scan time reads as 000, not as stale octets.
    HdlcFrame short_dis = frame_of(dis(rate_v29, 0x70));
    short_dis.length = 5;
    EXPECT_EQ(read_dis(short_dis, all_rows, false).min_scan_ms, 20);

    const int tcf[][2] = {{2400, 450}, {4800, 900}, {7200, 1350}, {9600, 1800}, {12000, 2250}, {14400, 2700}};
    for (const auto& t : tcf) EXPECT_EQ(tcf_bytes_for(t[0]), t[1]);
}

TEST(Class1Negotiation, ChosenRowFillsDcsAndCommands) {
    Document doc;
    doc.config.font_size = 24;
    ModemSession m;
    SendCall call(doc, m);
    call.local_id = "ABC";
    Class1Call c1(m);
    c1.modem_speed_mask = all_rows;
    build_frames(c1, call);
    EXPECT_EQ(octets_of(c1.frame_tsi), bytes({0xFF, 0x03, 0x43}) + std::string(17, ' ') + "CBA");
    EXPECT_EQ(octets_of(c1.frame_dcs), bytes({0xFF, 0x13, 0x83, 0x00, 0x42, 0xB0, 0x00}));

    c1.frame_dis = frame_of(dis(rate_v17, 0x60));  // 145/146 allowed; scan time 0,1,1
    EXPECT_TRUE(parse_dis(c1));
    ASSERT_TRUE(choose_speed(c1, call, true));
    EXPECT_EQ(c1.speed_index, 13);
    EXPECT_EQ(c1.train_command, "AT+FTM=145\r");
    EXPECT_EQ(c1.data_command, "AT+FTM=146\r");
    EXPECT_EQ(c1.frame_dcs.octets[4], 0x42 | 0x20);  // rate field 0,0,0,1
    EXPECT_EQ(c1.frame_dcs.octets[5], 0x90);         // 5 ms at fine resolution
    EXPECT_EQ(c1.tcf_bytes, 2700);
    EXPECT_EQ(call.wire.min_line_bits, 72);  // 14400 bit/s for 5 ms

    // After V.17 7200 comes V.29 9600 (row 6): the rate field is replaced,
    // the rest kept.
    c1.speed_index = 4;
    ASSERT_TRUE(choose_speed(c1, call, false));
    EXPECT_EQ(c1.frame_dcs.octets[4], 0x42 | 0x04);
    EXPECT_EQ(c1.data_command, "AT+FTM=96\r");
    EXPECT_EQ(call.wire.min_line_bits, 48);

    // Three DIS frames are taken; an unknown rate field changes nothing.
    EXPECT_TRUE(parse_dis(c1));
    EXPECT_TRUE(parse_dis(c1));
    EXPECT_FALSE(parse_dis(c1));
    EXPECT_FALSE(parse_dis(c1));
    c1.dis_budget = 3;
    c1.frame_dis = frame_of(dis(rate_none, 0x00));
    EXPECT_FALSE(parse_dis(c1));
    EXPECT_EQ(c1.dis_budget, 3);
    EXPECT_EQ(c1.min_scan_ms, 5);
}

TEST_F(Class1Send, SpeedQuery) {
    modem->on("AT+FTM=?", "\r\n3,24,48,72,96\r\nOK\r\n");
    EXPECT_TRUE(query_class1_speeds(c1));
    EXPECT_EQ(c1.modem_speed_mask, 0x004F);
    modem->on("AT+FTM=?", "\r\nERROR\r\n");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(query_class1_speeds(c1));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error");
    EXPECT_EQ(c1.modem_speed_mask, 0x004F);
}

// ---- Whole calls ------------------------------------------------------------------

TEST_F(Class1Send, ThreePagesMpsMpsEop) {
    prepare(3);
    // The identifier arrives last character first, as T.30 sends it.
    far_end({csi("4321" + std::string(16, ' ')), dis(rate_v17)}, {cfr, mcf, mcf, mcf});
    const Steps expected = Steps{"AT+FRH=3"} + training(145) + page(146, "MPS") + page(146, "MPS") + page(146, "EOP");
    blocks_confirmed(expected);
    EXPECT_EQ(run(), CallEnd::orderly);
    EXPECT_EQ(call->stage, SendStage::complete);
    const Steps got = sent();
    EXPECT_EQ(without_lengths(got), expected);
    EXPECT_EQ(got[5], "TCF 2700");
    EXPECT_EQ(out, "Linked to remote FAX " + std::string(16, ' ') +
                       "1234\n"
                       "CONNECT at 14400 bps\nModem training...OK\nSet speed at 14400 bps\n"
                       "Sending Page 1\nSending Page 2\nSending Page 3\nTransmission OK.\n");
    EXPECT_EQ(call->page_no, 3);
    EXPECT_EQ(call->remote_id, std::string(16, ' ') + "1234");
}

// FIF octet 2 of every DCS in what kivosend sent.
std::vector<int> dcs_fif2(const std::string& sent) {
    std::vector<int> out;
    const std::string dcs = bytes({0xFF, 0x13, 0x83});
    for (auto at = sent.find(dcs); at != std::string::npos && at + 4 < sent.size(); at = sent.find(dcs, at + 1))
        out.push_back(static_cast<std::uint8_t>(sent[at + 4]));
    return out;
}

// The data of the first page in what kivosend sent, DLE doubling undone.
std::vector<std::uint8_t> first_page_data(const std::string& sent) {
    std::vector<std::uint8_t> data;
    for (std::size_t i = sent.find(std::string(8, '\xFF')); i != std::string::npos && i + 1 < sent.size(); ++i) {
        if (sent[i] == '\x10' && sent[++i] == '\x03') break;
        data.push_back(static_cast<std::uint8_t>(sent[i]));
    }
    return data;
}

std::vector<std::array<std::uint8_t, scan_line_bytes>> lines_of(const std::vector<std::uint8_t>& data, bool two_d) {
    struct Lines final : LineSink {
        std::vector<std::array<std::uint8_t, scan_line_bytes>> rows;
        void accept_line(const MhDecoder& d) override { rows.push_back(d.scan_line); }
    } lines;
    MhDecoder d;
    EXPECT_EQ(t4_decode_page(d, data, two_d, lines).bad_lines, 0);
    return lines.rows;
}

TEST_F(Class1Send, TwoDimensionalCodingFollowsTheCurrentDis) {
    constexpr int two_d = 0x80;  // DIS and DCS bit 16
    const struct {
        const char* name;
        int font;
        int dis_fif2;
        bool one_d_only;
        std::vector<std::string> answers;
        std::vector<int> dcs_two_d;  // bit 16 of each DCS sent
    } cases[] = {
        {"offered: taken", 16, rate_v17 | two_d, false, {cfr, mcf}, {two_d}},
        {"offered at fine resolution", 24, rate_v17 | two_d, false, {cfr, mcf}, {two_d}},
        {"not offered", 16, rate_v17, false, {cfr, mcf}, {0}},
        {"offered, -m given", 24, rate_v17 | two_d, true, {cfr, mcf}, {0}},
        {"kept on the fallback after FTT", 24, rate_v17 | two_d, false, {ftt, cfr, mcf}, {two_d, two_d}},
        {"a new DIS without it", 16, rate_v17 | two_d, false, {dis(rate_v17), cfr, mcf}, {two_d, 0}},
        {"a new DIS with it", 16, rate_v17, false, {dis(rate_v17 | two_d), cfr, mcf}, {0, two_d}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prepare(1, c.font);
        call->one_dimensional_only = c.one_d_only;
        far_end({dis(c.dis_fif2)}, c.answers);
        Steps blocks;
        for (std::size_t k = 0; k < c.dcs_two_d.size(); ++k) blocks = blocks + training(145);
        blocks_confirmed(blocks + page(146, "EOP"));
        EXPECT_EQ(run(), CallEnd::orderly);
        EXPECT_EQ(call->stage, SendStage::complete) << out;
        const std::string sent = modem->take_sent();
        std::vector<int> got;
        for (int fif2 : dcs_fif2(sent)) got.push_back(fif2 & two_d);
        EXPECT_EQ(got, c.dcs_two_d);
        const bool mr = c.dcs_two_d.back() != 0;
        EXPECT_EQ(call->wire.coding == Coding::mr, mr);
        EXPECT_EQ(call->wire.k, mr ? (c.font == 24 ? 4 : 2) : 1);
        const auto page_file = read_whole_file(tmp.path() + page_file_name(doc.input, 1));
        const auto expected = lines_of(page_file, false);
        ASSERT_FALSE(expected.empty());
        EXPECT_TRUE(lines_of(first_page_data(sent), mr) == expected);
    }
}

TEST_F(Class1Send, StageFollowsTheConfirmedPages) {
    // The far end hangs up after k confirmed pages of three.
    const struct {
        std::vector<std::string> answers;
        int stage;
    } cases[] = {
        {{cfr, dcn}, 2},
        {{cfr, mcf, dcn}, 1},
        {{cfr, mcf, mcf, dcn}, 1},
        {{cfr, mcf, mcf, mcf}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answers.size());
        prepare(3);
        far_end({dis(rate_v17)}, c.answers);
        blocks_confirmed(training(145) + page(146, "MPS") + page(146, "MPS") + page(146, "EOP"));
        EXPECT_EQ(run(), CallEnd::orderly);
        EXPECT_EQ(status_of(call->stage), c.stage);
    }
}

TEST_F(Class1Send, IdentificationOutcomes) {
    const std::string esc_id = "\x1b[2J" + std::string(16, ' ');  // as sent: last character first
    const struct {
        const char* name;
        std::vector<std::string> frames;  // the first is already being received; "" none
        CallEnd end;
        const char* output;
        int stage;
    } cases[] = {
        // Listened for until T1 (35 s) runs out: four waits of 9 s.
        {"no frames",
         {""},
         CallEnd::hang_up,
         "Frame receive error. Try again.\nFrame receive error. Try again.\nFrame receive error. Try again.\n"
         "Frame receive error. Abort.\n",
         3},
        {"csi only", {csi("x", true)}, CallEnd::hang_up, "No DIS frame. disconnect\n", 3},
        {"rate field 1111", {dis(rate_none)}, CallEnd::orderly, "Linked to remote FAX \n", 2},
        {"control characters",
         {csi(esc_id), dis(0x3C)},
         CallEnd::orderly,
         "Linked to remote FAX                 J2[?\n",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prepare(1);
        if (!c.frames[0].empty()) modem->send("\r\nCONNECT\r\n" + on_line(c.frames[0]), 5);
        for (std::size_t k = 1; k < c.frames.size(); ++k)
            modem->on("AT+FRH=3", "\r\nCONNECT\r\n" + on_line(c.frames[k]));
        EXPECT_EQ(run(), c.end);
        EXPECT_EQ(out, c.output);
        EXPECT_EQ(status_of(call->stage), c.stage);
        const Steps got = sent();
        EXPECT_EQ(std::count(got.begin(), got.end(), "TSI"), 0);
    }
}

TEST_F(Class1Send, FttFallsBackUntilNoSpeedIsLeft) {
    prepare(1);
    far_end({dis(rate_v29)}, {ftt, ftt, ftt, ftt});
    const Steps expected = training(96) + training(72) + training(48) + training(24);
    blocks_confirmed(expected);
    EXPECT_EQ(run(), CallEnd::orderly);
    const Steps got = sent();
    EXPECT_EQ(without_lengths(got), expected);
    EXPECT_EQ(got[4], "TCF 1800");
    EXPECT_EQ(got[22], "TCF 450");
    expect_output_ends("Failed. Need re-train\nUnable to train transmission. ");
    EXPECT_EQ(call->stage, SendStage::no_page_confirmed);
}

// A receiver offering V.27ter, V.29 and V.17 is never trained at a V.33
// row (it would not answer): each FTT steps to the next rate it offers.
TEST_F(Class1Send, FttStepsDownThroughTheRatesTheDisOffers) {
    prepare(1);
    far_end({dis(rate_v17)}, {ftt, ftt, ftt, ftt, ftt, cfr, mcf});
    const Steps expected =
        training(145) + training(121) + training(97) + training(73) + training(96) + training(72) + page(72, "EOP");
    blocks_confirmed(expected);
    EXPECT_EQ(run(), CallEnd::orderly);
    EXPECT_EQ(without_lengths(sent()), expected);
    EXPECT_EQ(call->stage, SendStage::complete);
    EXPECT_EQ(call->bit_rate, 7200);
    expect_output_ends("Set speed at 7200 bps\nSending Page 1\nTransmission OK.\n");
}

TEST_F(Class1Send, ThreeUnansweredTrainingChecksEndTheCall) {
    prepare(1);
    // Unanswered, FTT (one row down), unanswered, unanswered: three in all.
    far_end({dis(rate_v29)}, {no_frame, ftt, no_frame, no_frame});
    blocks_confirmed(training(96) + training(96) + training(72) + training(72));
    EXPECT_EQ(run(), CallEnd::orderly);
    // An unanswered "AT+FRH=3" is cancelled, and CAN goes once more after it.
    const Steps cancelled{"CAN", "CAN"};
    EXPECT_EQ(without_lengths(sent()),
              training(96) + cancelled + training(96) + training(72) + cancelled + training(72) + cancelled);
    EXPECT_NE(out.find("Failed. Need re-train\n"), std::string::npos);
    expect_output_ends("Training sent 3 times. Remote fax not responding.\n");
}

TEST_F(Class1Send, ThirdDisInAnswerToDcsEndsTheCall) {
    prepare(1);
    far_end({dis(rate_v17)}, {dis(rate_v17), dis(rate_v29), dis(rate_v17)});
    // After each of the first two a new TSI and DCS go out from the top row.
    blocks_confirmed(training(145) + training(145) + training(96));
    EXPECT_EQ(run(), CallEnd::orderly);
    EXPECT_EQ(without_lengths(sent()), training(145) + training(145) + training(96));
    expect_output_ends("Re-send DCS\nDIS received 3 times. DCS not recognized.\n");
}

TEST_F(Class1Send, RtnResendsThePageSlowerUntilTheFourth) {
    prepare(3);
    far_end({dis(rate_v17)}, {cfr, mcf, rtn, cfr, mcf, mcf});
    const Steps first = training(145) + page(146, "MPS") + page(146, "MPS");
    const Steps resend = training(121) + page(122, "MPS") + page(122, "EOP");  // V.17 12000
    blocks_confirmed(first + resend);
    EXPECT_EQ(run(), CallEnd::orderly);
    EXPECT_EQ(without_lengths(sent()), first + resend);
    EXPECT_EQ(call->stage, SendStage::complete);
    EXPECT_EQ(call->page_retries, 2);
    EXPECT_NE(out.find("Sending Page 2\nRTN -> Page received bad.\nAttempting to re-send page\n"
                       "CONNECT at 12000 bps\nModem training...OK\nSet speed at 12000 bps\nSending Page 2\n"),
              std::string::npos)
        << out;

    // Four RTNs for the same page: three re-sends, each a row lower, then the end.
    prepare(1);
    far_end({dis(rate_v17)}, {cfr, rtn, cfr, rtn, cfr, rtn, cfr, rtn});
    const Steps four = training(145) + page(146, "EOP") + training(121) + page(122, "EOP") + training(97) +
                       page(98, "EOP") + training(73) + page(74, "EOP");
    blocks_confirmed(four);
    EXPECT_EQ(run(), CallEnd::orderly);
    EXPECT_EQ(without_lengths(sent()), four);
    EXPECT_EQ(call->page_retries, 0);
    EXPECT_EQ(call->stage, SendStage::no_page_confirmed);
    expect_output_ends("RTN -> Page received bad.\n");
}

TEST_F(Class1Send, PostPageAnswersOfTheLastPage) {
    const struct {
        const char* name;
        std::vector<std::string> answers;  // after CFR
        int eops;
        const char* tail;
        int stage;
        bool listened_on = false;  // the first EOP's answer listened for a second time
    } cases[] = {
        {"mcf", {mcf}, 1, "Transmission OK.\n", 0},
        {"rtp", {rtp}, 1, "RTP -> Page received acceptable\n", 2},
        {"crp four times",
         {crp, crp, crp, crp},
         4,
         "CRP -> Resend PPM\nCRP -> Resend PPM\nCRP -> Resend PPM\nCRP received 3 times. Abort transmission.\n",
         2},
        {"dcn", {dcn}, 1, "DCN -> Remote FAX disconnected.\n", 2},
        {"unknown",
         {bytes({0xFF, 0x13, 0x10, 0x7F})},
         1,
         "Unknown PPM response. Abort transmission.\nPPM =  ff 13 10 7f 5a a5",
         2},
        {"no answer",
         {no_frame, no_frame, no_frame, no_frame, no_frame},
         4,
         "PPM response not heard: listening on\nPPM response not received. Try resend PPM\n"
         "PPM response not received. Try resend PPM\nPPM response not received. Try resend PPM\n"
         "PPM response not received. Abort transmission.\n",
         2,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prepare(1);
        std::vector<std::string> answers{cfr};
        answers.insert(answers.end(), c.answers.begin(), c.answers.end());
        far_end({dis(rate_v17)}, answers);
        Steps expected = training(145) + Steps{"AT+FTM=146", "PAGE"};
        for (int k = 0; k < c.eops; ++k) {
            expected = expected + Steps{"AT+FTH=3", "EOP", "AT+FRH=3"};
            if (k == 0 && c.listened_on) expected.push_back("AT+FRH=3");
        }
        blocks_confirmed(expected);
        EXPECT_EQ(run(), CallEnd::orderly);
        EXPECT_EQ(status_of(call->stage), c.stage);
        expect_output_ends(c.tail);
        Steps got = without_lengths(sent());
        std::erase(got, std::string("CAN"));
        EXPECT_EQ(got, expected);
    }
}

// After the page's DLE ETX the modem still sends what it holds before its
// OK; at lower rates that takes seconds. The page's end is waited for, not
// cancelled off the line; a modem that never says OK is still given up on.
TEST_F(Class1Send, PageEndIsWaitedForWhileTheModemSendsWhatItHolds) {
    const struct {
        const char* name;
        int rate;                                    // DIS rate bits
        int code;                                    // page data command
        std::vector<test::ScriptedModem::Chunk> ok;  // after the page's DLE ETX
        bool cut;                                    // "Transmission ERROR", CAN
    } cases[] = {
        {"14400, 1000 ticks", rate_v17, 146, {{1000, "\r\nOK\r\n"}}, false},
        {"9600, 1000 ticks", rate_v29, 96, {{1000, "\r\nOK\r\n"}}, false},
        {"14400, no OK", rate_v17, 146, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prepare(1);
        far_end({dis(c.rate)}, {cfr, mcf});
        const Steps train = training(c.code == 146 ? 145 : c.code);
        blocks_confirmed(train);
        modem->on_data_end(c.ok);
        blocks_confirmed({"EOP"});
        EXPECT_EQ(run(), CallEnd::orderly);
        EXPECT_EQ(out.find("Transmission ERROR") != std::string::npos, c.cut) << out;
        Steps got = without_lengths(sent());
        EXPECT_EQ(std::count(got.begin(), got.end(), std::string("CAN")), c.cut ? 1 : 0);
        std::erase(got, std::string("CAN"));
        const Steps page{"AT+FTM=" + std::to_string(c.code), "PAGE", "AT+FTH=3", "EOP", "AT+FRH=3"};
        EXPECT_EQ(got, train + page);
        expect_output_ends("Transmission OK.\n");
    }
}

TEST_F(Class1Send, ModemThatHoldsXoffForEverEndsTheCall) {
    // The page is cut short: it ends the call rather than being announced
    // as whole with a post-page message.
    prepare(1);
    modem->on("AT+FTM=146", {{1, "\r\nCONNECT\r\n"}, {3, "\x13"}});  // XOFF, never an XON
    far_end({dis(rate_v17)}, {cfr});
    blocks_confirmed(training(145));
    EXPECT_EQ(run(), CallEnd::orderly);
    expect_output_ends("Sending Page 1\nTransmission ERROR\n");
    EXPECT_EQ(call->stage, SendStage::no_page_confirmed);
    const Steps got = without_lengths(sent());
    EXPECT_EQ(got, training(145) + Steps({"AT+FTM=146", "CAN"}));

    // The same during the training check: its closing wait fails.
    prepare(1);
    modem->on("AT+FTM=145", {{1, "\r\nCONNECT\r\n"}, {3, "\x13"}});
    far_end({dis(rate_v17)}, {});
    blocks_confirmed({"TSI", "DCS"});
    EXPECT_EQ(run(), CallEnd::orderly);
    expect_output_ends("Modem training...Time out ERROR\n");
}

TEST_F(Class1Send, DcnIsSentAsFinalFrame) {
    prepare(1);
    modem->on("AT+FTH=3", "\r\nCONNECT\r\n");
    modem->on_data_end("\r\nOK\r\n");
    EXPECT_TRUE(send_dcn(c1));
    EXPECT_EQ(modem->take_sent(), "AT+FTH=3\r" + bytes({0xFF, 0x13, 0xFB, 0x10, 0x03}));
    EXPECT_FALSE(send_dcn(c1));  // no answer this time
}

// ---- Error correction -------------------------------------------------------

constexpr int ecm_bit = 0x04;  // DIS and DCS FIF octet 4: bit 27
// Extend bit set, scan time 20 ms (000), so that a call without ECM has fill.
std::string dis_ecm(int fif2) { return bytes({0xFF, 0x13, 0x80, 0x00, fif2, 0x80, ecm_bit}); }
const std::string ctr = bytes({0xFF, 0x13, 0xC4});
const std::string err = bytes({0xFF, 0x13, 0x1C});
const std::string rnr = bytes({0xFF, 0x13, 0xEC});
// A PPR asking for the frames listed.
std::string ppr(const std::vector<int>& frames) {
    EcmFrameMap map{};
    for (int n : frames) ecm_map_set(map, n);
    return bytes({0xFF, 0x13, 0xBC}) + std::string(map.begin(), map.end());
}

// The FCD frames of each block kivosend sent (frame number, then data),
// read back at bit level.
std::vector<EcmBlock> blocks_sent(const std::string& sent) {
    std::vector<EcmBlock> out;
    for (std::size_t at = sent.find('\x7E'); at != std::string::npos; at = sent.find('\x7E', at)) {
        std::vector<std::uint8_t> bits;
        for (; at + 1 < sent.size(); ++at) {
            if (sent[at] == '\x10' && sent[++at] == '\x03') break;
            bits.push_back(static_cast<std::uint8_t>(sent[at]));
        }
        HdlcBitReader reader;
        hdlc_read_bits(reader, bits.data(), bits.size());
        out.emplace_back();
        ecm_take_frames(out.back(), reader);
        EXPECT_EQ(reader.bad_frames, 0);
        EXPECT_TRUE(out.back().rcp_seen);
    }
    return out;
}

// The octets of one frame kivosend sent, found by its FCF octet (the n-th
// such frame).
std::string frame_sent(const std::string& sent, int fcf_octet, int n = 0) {
    const std::string head = bytes({0xFF, 0x13, fcf_octet});
    std::size_t at = sent.find(head);
    for (int k = 0; k < n && at != std::string::npos; ++k) at = sent.find(head, at + 1);
    if (at == std::string::npos) return {};
    return sent.substr(at, sent.find("\x10\x03", at) - at);
}

TEST_F(Class1Send, ErrorCorrectionAnswers) {
    const std::vector<int> some = {1, 3};
    const struct {
        const char* name;
        std::vector<std::string> answers;  // after the DIS
        Steps after_training;
        std::vector<std::vector<int>> resent;  // the frames of each block after the first
        int stage;
        const char* printed;
    } cases[] = {
        {"confirmed at once",
         {cfr, mcf},
         {"AT+FTM=146", "BLOCK", "AT+FTH=3", "PPS", "AT+FRH=3"},
         {},
         0,
         "Transmission OK."},
        {"PPR: only the frames it marks",
         {cfr, ppr(some), mcf},
         {"AT+FTM=146", "BLOCK", "AT+FTH=3", "PPS", "AT+FRH=3", "AT+FTM=146", "BLOCK", "AT+FTH=3", "PPS", "AT+FRH=3"},
         {some},
         0,
         "PPR -> 2 frame(s) to send again"},
        {"RNR answered with RR until ready",
         {cfr, rnr, rnr, mcf},
         {"AT+FTM=146", "BLOCK", "AT+FTH=3", "PPS", "AT+FRH=3", "AT+FTH=3", "RR", "AT+FRH=3", "AT+FTH=3", "RR",
          "AT+FRH=3"},
         {},
         0,
         "Transmission OK."},
        {"fourth PPR after progress: CTC, long training at 12000",
         {cfr, ppr(some), ppr(some), ppr(some), ppr(some), ctr, mcf},
         Steps{"AT+FTM=146", "BLOCK", "AT+FTH=3", "PPS", "AT+FRH=3"} +
             Steps{"AT+FTM=146", "BLOCK", "AT+FTH=3", "PPS", "AT+FRH=3"} +
             Steps{"AT+FTM=146", "BLOCK", "AT+FTH=3", "PPS", "AT+FRH=3"} +
             Steps{"AT+FTM=146", "BLOCK", "AT+FTH=3", "PPS", "AT+FRH=3"} + Steps{"AT+FTH=3", "CTC", "AT+FRH=3"} +
             Steps{"AT+FTM=121", "BLOCK", "AT+FTH=3", "PPS", "AT+FRH=3"},
         {some, some, some, some},
         0,
         "CTC -> continue at 12000 bps"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prepare(1);
        far_end({dis_ecm(rate_v17)}, c.answers);
        const Steps expected = training(145) + c.after_training;
        blocks_confirmed(expected);
        EXPECT_EQ(run(), CallEnd::orderly);
        EXPECT_EQ(status_of(call->stage), c.stage) << out;
        EXPECT_NE(out.find(c.printed), std::string::npos) << out;
        const std::string raw = modem->take_sent();
        EXPECT_EQ(without_lengths(conversation(raw)), expected);
        // DCS: error correction, no minimum scan time.
        const std::string dcs = frame_sent(raw, 0x83);
        ASSERT_GE(dcs.size(), 7u);
        EXPECT_EQ(static_cast<std::uint8_t>(dcs[5]), 0xF0);
        EXPECT_EQ(static_cast<std::uint8_t>(dcs[6]), ecm_bit);

        // The first block holds the whole page as coded for the line, in
        // numbered frames; each later one only the frames asked for.
        const std::vector<EcmBlock> blocks = blocks_sent(raw);
        ASSERT_EQ(blocks.size(), 1 + c.resent.size());
        const std::vector<std::uint8_t> page = coded_page(doc.store, call->wire);
        const int frames = ecm_frames_for(page.size(), ecm_frame_octets);
        EXPECT_EQ(ecm_map_count(blocks[0].have, 256), frames);
        std::vector<std::uint8_t> data;
        ecm_append_data(blocks[0], frames, data);
        EXPECT_TRUE(data == page);
        for (std::size_t k = 0; k < c.resent.size(); ++k) {
            EcmFrameMap want{};
            for (int n : c.resent[k]) ecm_map_set(want, n);
            EXPECT_EQ(blocks[k + 1].have, want);
        }
        // PPS: EOP, page 0, block 0, frames - 1.
        EXPECT_EQ(frame_sent(raw, 0xBF), bytes({0xFF, 0x13, 0xBF, 0x2F, 0x00, 0x00, frames - 1}));
        if (std::string(c.name).starts_with("fourth")) {
            // CTC carries the new rate as DCS FIF octet 2 does: V.17 12000.
            EXPECT_EQ(frame_sent(raw, 0x13), bytes({0xFF, 0x13, 0x13, 0x00, 0x02 | 0x28}));
        }
    }
}

// After a block's DLE ETX the modem says OK only once it has sent what it
// holds: that is waited for as a page's end is. A block the modem never
// says it sent ends the call as a failure rather than being offered to the
// receiver with PPS.
TEST_F(Class1Send, ErrorCorrectionBlockEndIsWaitedFor) {
    const Steps block{"AT+FTM=146", "BLOCK"};
    const struct {
        const char* name;
        std::vector<test::ScriptedModem::Chunk> ok;  // after the block's DLE ETX
        Steps after_training;
        int stage;
        const char* printed;
    } cases[] = {
        {"OK after 1000 ticks",
         {{1000, "\r\nOK\r\n"}},
         block + Steps{"AT+FTH=3", "PPS", "AT+FRH=3"},
         0,
         "Transmission OK.\n"},
        {"no OK", {}, block + Steps{"CAN"}, 2, "Transmission ERROR\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prepare(1);
        far_end({dis_ecm(rate_v17)}, {cfr, mcf});
        blocks_confirmed(training(145));
        modem->on_data_end(c.ok);
        blocks_confirmed({"PPS"});
        EXPECT_EQ(run(), CallEnd::orderly);
        EXPECT_EQ(status_of(call->stage), c.stage) << out;
        expect_output_ends(c.printed);
        EXPECT_EQ(without_lengths(sent()), training(145) + c.after_training);
    }
}

TEST(Class1Negotiation, CtcStepsDownByBitRateWithoutV33) {
    const std::uint16_t v29_rows = read_dis(frame_of(dis(rate_v29)), all_rows, false).allowed;
    const std::uint16_t v17_rows = read_dis(frame_of(dis(rate_v17)), all_rows, false).allowed;
    const struct {
        std::uint16_t allowed;
        int from;
        std::vector<int> rows;
    } cases[] = {
        {v17_rows, 13, {10, 7, 4, 2, 1}},  // 14400 12000 9600 7200 (V.17), 4800 2400
        {v29_rows, 6, {3, 2, 1}},
    };
    for (const auto& c : cases) {
        std::vector<int> rows;
        for (int r = ctc_speed_row(c.allowed, c.from); r != 0; r = ctc_speed_row(c.allowed, r)) rows.push_back(r);
        EXPECT_EQ(rows, c.rows) << c.from;
    }
}

TEST_F(Class1Send, ErrorCorrectionGivesUpABlockWithoutProgress) {
    // Four PPRs that ask for every frame: no progress, so EOR, and the page
    // is not counted as delivered.
    prepare(1);
    const std::vector<int> all = [] {
        std::vector<int> v;
        for (int n = 0; n < 256; ++n) v.push_back(n);
        return v;
    }();
    far_end({dis_ecm(rate_v17)}, {cfr, ppr(all), ppr(all), ppr(all), ppr(all), err});
    Steps expected = training(145);
    for (int k = 0; k < 4; ++k) expected = expected + Steps{"AT+FTM=146", "BLOCK", "AT+FTH=3", "PPS", "AT+FRH=3"};
    expected = expected + Steps{"AT+FTH=3", "EOR", "AT+FRH=3"};
    blocks_confirmed(expected);
    EXPECT_EQ(run(), CallEnd::orderly);
    EXPECT_EQ(call->stage, SendStage::no_page_confirmed);  // the remote known, no page confirmed
    EXPECT_NE(out.find("EOR -> block not corrected"), std::string::npos) << out;
    const std::string raw = modem->take_sent();
    EXPECT_EQ(without_lengths(conversation(raw)), expected);
    EXPECT_EQ(frame_sent(raw, 0xCF), bytes({0xFF, 0x13, 0xCF, 0x2F}));
}

TEST_F(Class1Send, ErrorCorrectionOnlyWhereOfferedAndWanted) {
    constexpr int t6_bit = 0x40;  // DIS and DCS FIF octet 4: bit 31
    const std::string dis_t6 = bytes({0xFF, 0x13, 0x80, 0x00, rate_v17 | 0x80, 0x80, ecm_bit | t6_bit});
    const struct {
        const char* name;
        std::string dis;
        bool no_ecm, one_d;
        const char* data;
        int dcs_octet4;
        Coding coding;
    } cases[] = {
        {"not offered", dis(rate_v17, 0x80), false, false, "PAGE", 0, Coding::mh},
        {"offered, -E given", dis_ecm(rate_v17), true, false, "PAGE", 0, Coding::mh},
        {"offered", dis_ecm(rate_v17), false, false, "BLOCK", ecm_bit, Coding::mh},
        {"offered with T.6 and MR: T.6", dis_t6, false, false, "BLOCK", ecm_bit | t6_bit, Coding::t6},
        {"offered with T.6, -m given: MH", dis_t6, false, true, "BLOCK", ecm_bit, Coding::mh},
        {"offered with T.6, -E given: MR", dis_t6, true, false, "PAGE", 0, Coding::mr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prepare(1);
        call->no_ecm = c.no_ecm;
        call->one_dimensional_only = c.one_d;
        far_end({c.dis}, {cfr, mcf});
        const bool ecm = std::string(c.data) == "BLOCK";
        const Steps expected =
            training(145) + (ecm ? Steps{"AT+FTM=146", "BLOCK", "AT+FTH=3", "PPS", "AT+FRH=3"} : page(146, "EOP"));
        blocks_confirmed(expected);
        EXPECT_EQ(run(), CallEnd::orderly);
        EXPECT_EQ(call->stage, SendStage::complete) << out;
        const std::string raw = modem->take_sent();
        EXPECT_EQ(without_lengths(conversation(raw)), expected);
        EXPECT_EQ(static_cast<std::uint8_t>(frame_sent(raw, 0x83)[6]), c.dcs_octet4);
        EXPECT_EQ(call->wire.coding, c.coding);
        EXPECT_EQ(call->wire.min_line_bits == 0, ecm);
        if (ecm) {
            // The block holds the page coded as the DCS says.
            std::vector<std::uint8_t> data;
            const std::vector<EcmBlock> blocks = blocks_sent(raw);
            ASSERT_EQ(blocks.size(), 1u);
            ecm_append_data(blocks[0], 256, data);
            EXPECT_TRUE(data == coded_page(doc.store, call->wire));
        }
    }
}

// The caller's recovery from a bad line, as T.30 has it: each row the far
// end's answers and what kivosend must send for them.
TEST_F(Class1Send, RecoveryFromLostAndSpoiltFrames) {
    const Steps block{"AT+FTM=146", "BLOCK", "AT+FTH=3", "PPS", "AT+FRH=3"};
    const Steps eop{"AT+FTH=3", "EOP", "AT+FRH=3"};
    const struct {
        const char* name;
        std::vector<std::string> first;  // the frames after the connection
        std::vector<Answer> answers;     // then the answers to each command
        Steps expected;                  // without CAN
        std::uint64_t ticks;             // the call is over within (a wait of T4 for an answer lost)
    } cases[] = {
        // The called station repeats CSI and DIS until T1: spoilt frames
        // are passed over, not taken for the end after two.
        {"spoilt CSI and DIS in phase B",
         {spoilt(csi("x")), spoilt(dis(rate_v17)), csi("x"), dis(rate_v17)},
         {cfr, mcf},
         Steps{"AT+FRH=3", "AT+FRH=3", "AT+FRH=3"} + training(145) + page(146, "EOP"),
         1000},
        // A post-page message that gets no answer in T4 after the page or
        // block is listened for on, to 5 s after it, then goes again; a
        // spoilt answer is listened for once more, 4 s long, before it
        // goes again.
        {"EOP unanswered, then its answer spoilt",
         {dis(rate_v17)},
         {cfr, no_frame, spoilt(mcf), no_frame, mcf},
         training(145) + page(146, "EOP") + Steps{"AT+FRH=3", "AT+FRH=3"} + eop,
         1500},
        {"PPS unanswered",
         {dis_ecm(rate_v17)},
         {cfr, no_frame, no_frame, mcf},
         training(145) + block + Steps{"AT+FRH=3", "AT+FTH=3", "PPS", "AT+FRH=3"},
         1000},
        // The far end lost the training of the page or block and went back
        // to phase B during it; its CSI and DIS ran into the post-page
        // message unheard. Its repeat, 4.3 s after the message, is waited
        // for rather than sent into with the message again (which it would
        // take for a wrong command and hang up on).
        {"DIS that ran into the EOP, heard on its repeat",
         {dis(rate_v17)},
         {cfr, no_frame, {dis(rate_v17), 190}, cfr, mcf},
         training(145) + page(146, "EOP") + Steps{"AT+FRH=3"} + training(145) + page(146, "EOP"),
         1200},
        {"DIS that ran into the PPS, heard on its repeat",
         {dis_ecm(rate_v17)},
         {cfr, no_frame, {dis_ecm(rate_v17), 190}, cfr, mcf},
         training(145) + block + Steps{"AT+FRH=3"} + training(145) + block,
         1200},
        // A DIS in answer to a post-page message: the receiver went back
        // to phase B. A new DCS (the row that trained last: 12000) and
        // training, then the page again.
        {"DIS after EOP",
         {dis(rate_v17)},
         {ftt, cfr, dis(rate_v17), cfr, mcf},
         training(145) + training(121) + page(122, "EOP") + training(121) + page(122, "EOP"),
         1000},
        {"CSI and DIS after EOP",
         {dis(rate_v17)},
         {cfr, csi("x"), dis(rate_v17), cfr, mcf},
         training(145) + page(146, "EOP") + Steps{"AT+FRH=3"} + training(145) + page(146, "EOP"),
         1000},
        // The same after a PPS: the block goes again whole.
        {"CSI and DIS after PPS",
         {dis_ecm(rate_v17)},
         {cfr, csi("x"), dis_ecm(rate_v17), cfr, mcf},
         training(145) + block + Steps{"AT+FRH=3"} + training(145) + block,
         1000},
        // The far end went back to phase B during the block: its DIS ran
        // into the PPS and came spoilt. Its repeat, after the far end's T4
        // of up to 3.45 s, is waited for, not sent into with the PPS again.
        {"spoilt answer, then DIS, after PPS",
         {dis_ecm(rate_v17)},
         {cfr, spoilt(dis_ecm(rate_v17)), {dis_ecm(rate_v17), 533}, cfr, mcf},
         training(145) + block + Steps{"AT+FRH=3"} + training(145) + block,
         1000},
        // A DIS without error correction: the page goes whole without it.
        {"PPS answered by a DIS without error correction",
         {dis_ecm(rate_v17)},
         {cfr, dis(rate_v17), cfr, mcf},
         training(145) + block + training(145) + page(146, "EOP"),
         1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prepare(1);
        far_end_timed(c.first, c.answers);
        blocks_confirmed(c.expected);
        const std::uint64_t start = modem->now();
        EXPECT_EQ(run(), CallEnd::orderly);
        EXPECT_EQ(call->stage, SendStage::complete) << out;
        EXPECT_LE(modem->now() - start, c.ticks);
        const std::string raw = modem->take_sent();
        Steps got = without_lengths(conversation(raw));
        std::erase(got, std::string("CAN"));
        EXPECT_EQ(got, c.expected);
        if (std::string(c.name).ends_with("PPS")) {
            // Both blocks whole, each with the same PPS.
            const std::vector<EcmBlock> sent_blocks = blocks_sent(raw);
            ASSERT_EQ(sent_blocks.size(), 2u);
            EXPECT_EQ(sent_blocks[0].have, sent_blocks[1].have);
            EXPECT_EQ(frame_sent(raw, 0xBF, 0), frame_sent(raw, 0xBF, 1));
        }
    }
}

}  // namespace
}  // namespace kivo

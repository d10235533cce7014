// Sending through a Class 2 modem: the parameter lists the modem gives,
// the commands kivosend builds from them, and whole calls against a
// scripted Class 2 modem under virtual time.
#include "send/class2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "modem/modem.h"
#include "modem/serial.h"
#include "modem/timer.h"
#include "platform/console.h"
#include "send/flow.h"
#include "document/input_files.h"
#include "coding/mr_decoder.h"
#include "coding/t6_decoder.h"
#include "support/fax_decode.h"
#include "support/page_check.h"
#include "support/scripted_modem.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

// Each case gives the text parsed, a bitmask of the values allowed for each parameter, and the
// expected line length and bit rate. "(0-5)" sets bits 0 to 5, so it gives 0x3F. In the first
// case, 576 is 14400 bit/s times 40 ms.
TEST(Class2Params, ListsAndReportsAsTheModemGivesThem) {
    const struct {
        const char* text;
        // Elements left out of a case's initializer are zero, so a short list expects no allowed
        // value for the parameters after it.
        std::uint16_t allowed[8];
        int min_line_bits;
        int bit_rate;
    } cases[] = {
        // A modem's capability list: BR 5 and ST 7 (40 ms) at most.
        {"(0,1),(0-5),(0-2),(0-2),(0),(0),(0),(0-7)", {0x3, 0x3F, 0x7, 0x7, 1, 1, 1, 0xFF}, 576, 14400},
        // "+FDCS:" reports: 9600 bit/s with 20 ms lines; no scan time.
        {"1,3,0,0,0,0,0,5", {0x2, 0x8, 1, 1, 1, 1, 1, 0x20}, 192, 9600},
        {"0,5,0,0,0,0,0,0", {1, 0x20, 1, 1, 1, 1, 1, 1}, 0, 14400},
        // A range may run downwards; blanks and other text are ignored.
        {" ( 1 ) , (5-2) ", {0x2, 0x3C}, 0, 14400},
        // Only single digits: 13 adds 1 and 3, and "0-13" adds 0, 1 and 3.
        {"(0),(0-13)", {1, 0xB}, 0, 9600},
        // The walk stops after the eighth parameter.
        {"0,0,0,0,0,0,0,1,5", {1, 1, 1, 1, 1, 1, 1, 0x2}, 12, 2400},
        // A range with no digit after it adds nothing.
        {"(0-", {1}, 0, 2400},
        {"", {}, 0, 2400},
    };
    for (const auto& c : cases) {
        const Class2Params p = parse_class2_params(c.text);
        // A parameter's max must be the highest set bit of its mask. An empty mask leaves highest
        // at 0, so max is 0 both for "nothing given" and for "only 0 given".
        for (int k = 0; k < Class2Params::count; ++k) {
            EXPECT_EQ(p.allowed[k], c.allowed[k]) << c.text << " parameter " << k;
            int highest = 0;
            // Sixteen bits cover the whole uint16_t mask.
            for (int v = 0; v < 16; ++v)
                if ((c.allowed[k] & 1u << v) != 0) highest = v;
            EXPECT_EQ(p.max[k], highest) << c.text << " parameter " << k;
        }
        EXPECT_EQ(class2_min_line_bits(p), c.min_line_bits) << c.text;
        // From the rows, the rate follows the highest BR value: 0 gives 2400, 3 gives 9600 and 5
        // gives 14400. An empty list therefore reports 2400.
        EXPECT_EQ(class2_bit_rate(p), c.bit_rate) << c.text;
    }
}

// The three booleans are, in order, the fine resolution (which sets VR to 1, as for the 24-dot
// font), two-dimensional coding and error correction. BR is the highest rate listed: "(0-3)" gives
// BR 3 even though 5 was asked for nowhere. Every other parameter stays 0.
TEST(Class2Params, SessionCommandTakesTheResolutionFromTheFontAndTheHighestRate) {
    const Class2Params caps = parse_class2_params("(0,1),(0-5),(0-2),(0-2),(0),(0),(0),(0-7)");
    EXPECT_EQ(class2_session_command(caps, true, false, true), "AT+FDCC=1,5,0,0,0,0,0,0\r");
    EXPECT_EQ(class2_session_command(caps, false, false, true), "AT+FDCC=0,5,0,0,0,0,0,0\r");
    EXPECT_EQ(class2_session_command(parse_class2_params("(0),(0-3)"), false, false, true),
              "AT+FDCC=0,3,0,0,0,0,0,0\r");
}

// Reading the rows: DF 3 needs T.6 listed, both flags set and an EC above 0. Otherwise DF is 1
// when MR is listed and two-dimensional coding is on, and 0 otherwise. EC is the highest offered
// only when error correction is on.
TEST(Class2Params, SessionCommandAsksForTheBestCodingAndErrorCorrectionOffered) {
    // DF and EC as asked for: two-dimensional coding unless -m, error
    // correction unless -E; T.6 only with error correction.
    const struct {
        const char* caps;
        bool two_d, ecm;
        const char* df_ec;
    } cases[] = {
        {"(0-1),(0),(0),(0),(0),(0),(0),(0)", true, true, "0,0"},         // MH only: nothing to ask
        {"(0-1),(0),(0),(0),(0-1),(0),(0),(0)", true, true, "1,0"},       // MR offered
        {"(0-1),(0),(0),(0),(0-1),(0),(0),(0)", false, true, "0,0"},      // -m
        {"(0-1),(0),(0),(0),(0,1,3),(0-2),(0),(0)", true, true, "3,2"},   // T.6 and 256-octet frames
        {"(0-1),(0),(0),(0),(0,1,3),(0-1),(0),(0)", true, true, "3,1"},   // 64-octet frames only
        {"(0-1),(0),(0),(0),(0,1,3),(0-2),(0),(0)", true, false, "1,0"},  // -E: no T.6 either
        {"(0-1),(0),(0),(0),(0,1,3),(0-2),(0),(0)", false, true, "0,2"},  // -m: MH with error correction
        {"(0-1),(0),(0),(0),(0,1,3),(0),(0),(0)", true, true, "1,0"},     // no error correction offered
        {"(0-1),(0),(0),(0),(0,3),(0-2),(0),(0)", true, false, "0,0"},    // T.6 but no MR, and -E
    };
    for (const auto& c : cases) {
        // These capability lists allow only 0 for VR and BR, so only the DF and EC fields change
        // from case to case.
        const std::string want = std::string("AT+FDCC=0,0,0,0,") + c.df_ec + ",0,0\r";
        EXPECT_EQ(class2_session_command(parse_class2_params(c.caps), false, c.two_d, c.ecm), want)
            << c.caps << (c.two_d ? "" : " -m") << (c.ecm ? "" : " -E");
    }
    // Going by the rows, DF 0 and DF 2 both map to MH, DF 1 to MR and DF 3 to T.6.
    const struct {
        const char* session;
        Coding coding;
    } sessions[] = {
        {"1,5,0,0,0,0,0,0", Coding::mh},
        {"1,5,0,0,1,0,0,0", Coding::mr},
        {"1,5,0,0,3,2,0,0", Coding::t6},
        {"1,5,0,0,2,0,0,0", Coding::mh},
    };
    for (const auto& s : sessions) EXPECT_EQ(class2_coding(parse_class2_params(s.session)), s.coding) << s.session;
}

// The identifier is padded with blanks to 20 characters or cut at 20. Tab, ESC and 0x85 become
// blanks while 0xA0 is kept. The literals are split because "\x8512" would be read as one hex
// escape that swallows the following digits.
TEST(Class2Params, LocalIdentifierIsTwentyCharactersWithControlCodesBlanked) {
    const struct {
        std::string local_id;
        std::string command;
    } cases[] = {
        {"555 0100            ", "AT+FLID=\"555 0100            \"\r"},
        {"555 0100", "AT+FLID=\"555 0100            \"\r"},
        {"+49\t30\x85"
         "12\x1b"
         "3\xA0",
         "AT+FLID=\"+49 30 12 3\xA0"
         "        \"\r"},
        {"0123456789012345678901234", "AT+FLID=\"01234567890123456789\"\r"},
    };
    for (const auto& c : cases) EXPECT_EQ(class2_local_id_command(c.local_id), c.command) << c.local_id;
}

// Codes with no entry, such as 99, get the generic text instead of failing.
TEST(Class2Params, HangupCodesHaveAShortMeaning) {
    EXPECT_STREQ(class2_hangup_meaning(0), "normal end of the call");
    EXPECT_STREQ(class2_hangup_meaning(25), "parameters sent three times without a response");
    EXPECT_STREQ(class2_hangup_meaning(99), "unknown hang-up code");
}

// Whole calls through the modem phase: bring-up, class detection, the
// capability query, the session and identifier commands, dialling, the call.

const std::string ok = "\r\nOK\r\n";
// The capability reply is framed with CR LF like a real modem line and is followed by a separate
// OK.
const std::string caps = "\r\n(0,1),(0-5),(0-2),(0-2),(0),(0),(0),(0-7)\r\n" + ok;
const std::string connect = "\r\nCONNECT\r\n\x11";  // XON starts the data
const std::string data_end = "<data end>";          // the page's DLE ETX
// This is the command for "555 0100" padded to 20, matching the local_id that run_class2_call
// builds.
const std::string lid = "AT+FLID=\"555 0100            \"";

// One exchange after the bring-up: what the program sends (a command
// without its CR, or data_end) and what the modem answers.
struct Say {
    std::string command;
    std::string reply;
    std::string later = {};  // put on the line 5 ticks after the reply
};

// What the modem answers at the usual places of a call.
Say answer_dial(const std::string& reports = "\r\n+FCSI: \"REMOTE 1\"\r\n\r\n+FDIS:1,5,0,2,0,0,0,0\r\n") {
    return {"ATDT5551234", "\r\n+FCON\r\n" + reports + ok};
}
// The default session gives 9600 bit/s with ST 5, which is 192 bits per line in the test above.
Say fdt(const std::string& session = "1,3,0,0,0,0,0,5") {
    return {"AT+FDT", "\r\n+FDCS:" + session + "\r\n" + connect};
}
// The modem confirms the page's DLE ETX with OK.
Say page_taken() { return {data_end, ok}; }
Say verdict(const std::string& fet, const std::string& pts) {
    return {"AT+FET=" + fet, "\r\n+FPTS:" + pts + "\r\n" + ok};
}
// The verdict for the last page carries +FHNG:0, the normal end of the call, before OK.
Say last_good() { return {"AT+FET=2", "\r\n+FPTS:1\r\n\r\n+FHNG:0\r\n" + ok}; }

// A good page: the page start, its data and the verdict.
std::vector<Say> good_page(const std::string& fet) { return {fdt(), page_taken(), verdict(fet, "1")}; }

// The lines page data decodes to.
std::vector<std::array<std::uint8_t, scan_line_bytes>> decoded_lines(const std::vector<std::uint8_t>& data,
                                                                     Coding coding) {
    struct Lines final : LineSink {
        std::vector<std::array<std::uint8_t, scan_line_bytes>> rows;
        // Each decoded line is copied out of the decoder as it is accepted.
        void accept_line(const MhDecoder& d) override { rows.push_back(d.scan_line); }
    } lines;
    MhDecoder d;
    // T.6 has its own decoder. MH and MR share the T.4 one, with the flag choosing two-dimensional
    // lines.
    if (coding == Coding::t6)
        t6_decode_page(d, data, lines);
    else
        t4_decode_page(d, data, coding == Coding::mr, lines);
    return lines.rows;
}

struct Class2Run {
    // This is the call's result mapped through status_of. The rows expect 0 for success and 1 to 5
    // for the various failures.
    int status = 0;
    std::string out;
    // Everything the scripted modem received, commands and page data alike, in order.
    std::string sent;
    int min_line_bits = 0;
    Coding coding = Coding::mh;  // how the page data went
    // This is call.page_retries at the end. Rows that never resend a page leave it at 3, and each
    // resend takes one.
    int retries_left = 0;
    std::vector<std::vector<std::uint8_t>> page_files;  // as written, page 1 first

    // The page sent after each "AT+FDT" that got its data out: the number
    // of the page file whose lines its data (DLE doubling taken out)
    // decodes to, 0 when none.
    std::vector<int> pages_sent() const {
        std::vector<int> pages;
        const std::string start = "AT+FDT\r";
        for (auto at = sent.find(start); at != std::string::npos; at = sent.find(start, at)) {
            at += start.size();
            std::vector<std::uint8_t> data;
            std::size_t i = at;
            // The leading fill; T.6 data has none (and its first octets are
            // FFh when the page starts with white lines).
            while (coding != Coding::t6 && i < sent.size() && static_cast<std::uint8_t>(sent[i]) == 0xFF) ++i;
            // An AT+FDT with no fill after it, or a T.6 one followed directly by "AT", got no data
            // out. It adds no entry at all, rather than a 0.
            if (i == at && (coding != Coding::t6 || sent.compare(at, 2, "AT") == 0)) continue;  // no page data after it
            // DLE ETX ends the page, and a doubled DLE counts once. Stopping at i + 1 keeps sent[i
            // + 1] in range.
            for (; i + 1 < sent.size(); ++i) {
                const auto b = static_cast<std::uint8_t>(sent[i]);
                if (b == 0x10) {
                    if (sent[i + 1] == 0x03) break;
                    ++i;  // the doubled DLE
                }
                data.push_back(b);
            }
            int page = 0;
            const auto lines = decoded_lines(data, coding);
            for (std::size_t k = 0; k < page_files.size(); ++k)
                if (!lines.empty() && decoded_lines(page_files[k], Coding::mh) == lines) page = static_cast<int>(k) + 1;
            pages.push_back(page);
        }
        return pages;
    }
    // Every "AT+FET=" the program sent, by its digit.
    std::string page_ends() const {
        std::string digits;
        const std::string fet = "AT+FET=";
        // The search resumes one past each match and takes the single character after "AT+FET=".
        for (auto at = sent.find(fet); at != std::string::npos; at = sent.find(fet, at + 1))
            digits += sent[at + fet.size()];
        return digits;
    }
};

// Runs kivosend's modem phase on a text of `pages` pages against a Class 2
// modem listing `classes` that answers the bring-up, then `talk` in order.
Class2Run run_class2_call(const std::vector<Say>& talk, int pages = 3, int font = 16,
                          const std::string& classes = "0,2", const std::string& caps_reply = caps) {
    test::TempDir dir;
    // A form feed separates the pages, so pages = 3 gives the text "page 1\fpage 2\fpage 3".
    std::string text = "page 1";
    for (int n = 2; n <= pages; ++n) text += "\fpage " + std::to_string(n);
    std::ofstream(dir.path() + "NOTE.TXT", std::ios::binary) << text;
    Document doc = test::make_document(dir.path(), font, "NOTE.TXT");
    std::strcpy(doc.config.phone_number, "555 0100");
    ::testing::internal::CaptureStdout();
    const bool prepared = prepare_pages(doc);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(prepared);

    test::ScriptedModem modem;
    // The bring-up commands are each answered with OK. The class list reply decides whether Class
    // 2 is picked.
    for (const char* command : {"ATZ0", "ATE0V1", "AT&F&C1&D2", "ATE0V1", "ATX3S7=55"}) modem.on(command, ok);
    modem.on("AT+FCLASS=?", "\r\n" + classes + "\r\n" + ok);
    modem.on("AT+FCLASS=2", ok);
    modem.on("AT+FDCC=?", caps_reply);
    // Only these three DF,EC pairs are answered. VR follows the font, with 24 dots giving 1, and
    // BR is 5 from the default capability list.
    for (const char* df_ec : {"0,0", "1,0", "3,2"})
        modem.on(std::string(font == 24 ? "AT+FDCC=1,5,0,0," : "AT+FDCC=0,5,0,0,") + df_ec + ",0,0", ok);
    // Each reply comes 1 tick after its command. A data_end step is tied to the page's DLE ETX
    // rather than to a command, and the rows count on repeated commands such as AT+FET=0 being
    // answered in the order listed.
    for (const Say& s : talk) {
        std::vector<test::ScriptedModem::Chunk> chunks = {{1, s.reply}};
        if (!s.later.empty()) chunks.push_back({5, s.later});
        if (s.command == data_end)
            modem.on_data_end(chunks);
        else
            modem.on(s.command, chunks);
    }
    modem.on("ATH0", ok);

    ModemSession m(send_modem_policy);
    SendCall call(doc, m);
    // The local identifier is the phone number padded with blanks to 20 characters. This needs the
    // number to be at most 20 characters long.
    call.local_id = std::string(doc.config.phone_number) + std::string(20 - std::strlen(doc.config.phone_number), ' ');
    call.fax_number = "5551234";
    call.dial_command = "ATDT5551234\r";
    // A single dial attempt, so a failed call does not dial again.
    call.dial_repeat_times = 1;
    Class2Run run;
    ::testing::internal::CaptureStdout();
    run.status = status_of(run_modem_phase(call));
    // Flushing first makes sure buffered output reaches the capture before it is read.
    std::fflush(stdout);
    run.out = ::testing::internal::GetCapturedStdout();
    serial_close(m.port);
    run.sent = modem.sent();
    run.min_line_bits = call.wire.min_line_bits;
    run.coding = call.wire.coding;
    run.retries_left = call.page_retries;
    // The page files are read back after the call so pages_sent can match the sent data against
    // them.
    for (int n = 1; n <= pages; ++n)
        run.page_files.push_back(read_whole_file(dir.path() + page_file_name(doc.input, n)));
    return run;
}

// Taking a by value lets rows be built by chaining lists, as in good_page(...) + good_page(...).
std::vector<Say> operator+(std::vector<Say> a, const std::vector<Say>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Class2Call, PagesVerdictsAndStatuses) {
    // A later page gets only CONNECT in reply to AT+FDT, without a new +FDCS.
    const Say page_again_fdt = {"AT+FDT", connect};  // later pages: no new session report needed
    // Reading the rows: verdict 1 moves on, 3 prints "Retrain" and also moves on, and 0 or 2
    // resends the page at the cost of one retry. A bad verdict with no retries left ends the call.
    const struct {
        const char* name;
        std::vector<Say> talk;
        int pages;
        int status;
        std::vector<int> sent;             // the page of each transmission
        std::string page_ends;             // the digit of each AT+FET=
        std::vector<std::string> printed;  // in this order
        // Worked example, "partial page and retrain verdicts": 0 resends page 1 (3 to 2), 3 moves
        // to page 2, 2 resends it (2 to 1) and 1 moves to page 3, which leaves 1.
        int retries_left;
    } rows[] = {
        {"three good pages",
         std::vector<Say>{{lid, ok}, answer_dial()} + good_page("0") + good_page("0") +
             std::vector<Say>{fdt(), page_taken(), last_good()},
         3,
         0,
         {1, 2, 3},
         "002",
         {"Connected to remote FAX  \"REMOTE 1\"\n", "Negotiation...OK\nCONNECT at 9600 bps\n", "Sending Page 1",
          "Sending Page 2", "Sending Page 3", "Transmission OK\nProceed to hang up\nModem hangs up\n",
          "Fax connection time"},
         3},
        {"verdicts with leading blanks and extra values",
         std::vector<Say>{{lid, ok},
                          answer_dial(),
                          fdt(),
                          page_taken(),
                          verdict("0", "  1,0,0,0"),
                          page_again_fdt,
                          page_taken(),
                          verdict("0", " 1"),
                          page_again_fdt,
                          page_taken(),
                          last_good()},
         3,
         0,
         {1, 2, 3},
         "002",
         {"Transmission OK\n"},
         3},
        {"a verdict without a digit sends the page again",
         std::vector<Say>{{lid, ok},
                          answer_dial(),
                          fdt(),
                          page_taken(),
                          verdict("0", " ,"),
                          page_again_fdt,
                          page_taken(),
                          verdict("0", "1"),
                          page_again_fdt,
                          page_taken(),
                          verdict("0", "1"),
                          page_again_fdt,
                          page_taken(),
                          last_good()},
         3,
         0,
         {1, 1, 2, 3},
         "0002",
         {"Page bad. Retrain\n", "Transmission OK\n"},
         2},
        {"partial page and retrain verdicts",
         std::vector<Say>{{lid, ok},
                          answer_dial(),
                          fdt(),
                          page_taken(),
                          verdict("0", "0"),
                          page_again_fdt,
                          page_taken(),
                          verdict("0", "3"),
                          page_again_fdt,
                          page_taken(),
                          verdict("0", "2"),
                          page_again_fdt,
                          page_taken(),
                          verdict("0", "1"),
                          page_again_fdt,
                          page_taken(),
                          last_good()},
         3,
         0,
         {1, 1, 2, 2, 3},
         "00002",
         {"Partial page error\n", "Retrain\n", "Page bad. Retrain\n", "Transmission OK\n"},
         1},
        {"a bad last page is sent again",
         std::vector<Say>{{lid, ok},
                          answer_dial(),
                          fdt(),
                          page_taken(),
                          verdict("2", "2"),
                          page_again_fdt,
                          page_taken(),
                          last_good()},
         1,
         0,
         {1, 1},
         "22",
         {"Page Error\n", "Transmission OK\n"},
         2},
        {"retries used up on a bad last page",
         std::vector<Say>{{lid, ok},
                          answer_dial(),
                          fdt(),
                          page_taken(),
                          verdict("2", "2"),
                          page_again_fdt,
                          page_taken(),
                          verdict("2", "2"),
                          page_again_fdt,
                          page_taken(),
                          verdict("2", "0"),
                          page_again_fdt,
                          page_taken(),
                          {"AT+FET=2", "\r\n+FPTS:2\r\n\r\n+FHNG:50\r\n" + ok}},
         1,
         2,
         {1, 1, 1, 1},
         "2222",
         {"Page Error\n", "Page Error\n", "Page Error\n",
          "Page Error\nThe modem ended the call: +FHNG:50, post-page exchange failed\nProceed to hang up\n"},
         0},
        {"retries used up on an earlier page",
         std::vector<Say>{{lid, ok},
                          answer_dial(),
                          fdt(),
                          page_taken(),
                          verdict("0", "1"),
                          page_again_fdt,
                          page_taken(),
                          verdict("0", "2"),
                          page_again_fdt,
                          page_taken(),
                          verdict("0", "2"),
                          page_again_fdt,
                          page_taken(),
                          verdict("0", "2"),
                          page_again_fdt,
                          page_taken(),
                          verdict("0", "2")},
         3,
         1,
         {1, 2, 2, 2, 2},
         "00000",
         {"Page bad. Retrain\nProceed to hang up\n"},
         0},
        {"hang-up report instead of OK after the connection",
         std::vector<Say>{{lid, ok}, {"ATDT5551234", "\r\n+FCON\r\n\r\n+FHNG:25\r\n"}},
         3,
         3,
         {},
         "",
         {"The modem ended the call: +FHNG:25, parameters sent three times without a response\n"
          "Proceed to hang up\n"},
         3},
        {"hang-up report while waiting for the verdict",
         std::vector<Say>{{lid, ok}, answer_dial(), fdt(), page_taken(), {"AT+FET=0", "\r\n+FHNG:52\r\n"}},
         3,
         2,
         {1},
         "0",
         {"Error 1 (13)\nThe modem ended the call: +FHNG:52, no response to the multi-page signal\n"},
         3},
        {"no session report",
         std::vector<Say>{{lid, ok}, answer_dial(), {"AT+FDT", "\r\nERROR\r\n"}},
         3,
         2,
         {},
         "",
         {"Connected to remote FAX  \"REMOTE 1\"\n", "Negotiation...Error\nProceed to hang up\n"},
         3},
        {"no remote identifier, no OK to the page data, no second CONNECT",
         std::vector<Say>{{lid, "\r\nERROR\r\n"},
                          answer_dial("\r\n+FDIS:0,3,0,0,0,0,0,0\r\n"),
                          fdt(),
                          {data_end, ""},
                          verdict("0", "1"),
                          {"AT+FDT", ""}},
         3,
         1,
         {1},
         "0",
         {"LID can not set.\n", "Connected to remote FAX \n", "Error 0\n", "Proceed to hang up\n"},
         3},
        {"the modem holds the page data past the limit",
         std::vector<Say>{{lid, ok}, answer_dial(), {"AT+FDT", "\r\n+FDCS:1,3,0,0,0,0,0,5\r\n\r\nCONNECT\r\n", "\x13"}},
         3,
         2,
         {},
         "",
         {"Sending Page 1", "Transmission ERROR\nProceed to hang up\n"},
         3},
        {"reports end without OK",
         std::vector<Say>{{lid, ok}, {"ATDT5551234", "\r\n+FCON\r\n\r\nERROR\r\n"}},
         3,
         3,
         {},
         "",
         {"Unknown error 3\nProceed to hang up\n"},
         3},
    };
    // Each row runs a whole call against a fresh modem script and temporary directory.
    for (const auto& r : rows) {
        const Class2Run run = run_class2_call(r.talk, r.pages);
        EXPECT_EQ(run.status, r.status) << r.name << "\n" << run.out;
        EXPECT_EQ(run.pages_sent(), r.sent) << r.name;
        EXPECT_EQ(run.page_ends(), r.page_ends) << r.name;
        // Each search starts at the position where the previous text was found, so the printed
        // texts must appear in the listed order.
        std::size_t at = 0;
        for (const std::string& text : r.printed) {
            at = run.out.find(text, at);
            ASSERT_NE(at, std::string::npos) << r.name << ": no [" << text << "] in order in\n" << run.out;
        }
        EXPECT_EQ(run.retries_left, r.retries_left) << r.name;
        // Every row, failed ones included, ends with the program sending ATH0.
        EXPECT_NE(run.sent.find("ATH0\r"), std::string::npos) << r.name;
        // The connection time is printed exactly when the status is 0 or 1.
        EXPECT_EQ(run.out.find("Fax connection time") != std::string::npos, r.status <= 1) << r.name;
        if (r.status == 0) {
            EXPECT_EQ(run.out.find("The modem ended the call"), std::string::npos) << r.name;
        }
    }
}

// Each row runs a one-page call. It checks the class detection messages, the printed rate, the
// line length and coding taken from the session report, and the exact command sequence.
TEST(Class2Call, SessionCommandsAndLineLengthFromTheModemsReports) {
    const struct {
        const char* name;
        const char* classes;
        int font;
        std::string session;
        const char* printed;
        int min_line_bits;
        // These defaults apply to rows that leave the fields out: the plain capability list, DF
        // and EC "0,0", and MH.
        std::string caps_reply = caps;
        const char* fdcc_df_ec = "0,0";
        Coding coding = Coding::mh;
    } rows[] = {
        {"16-dot font, 9600 bit/s, 20 ms lines", "0,2", 16, "1,3,0,0,0,0,0,5", "CONNECT at 9600 bps\n", 192},
        {"24-dot font, a modem listing 2.0, no scan time", "0,2.0", 24, "0,5,0,0,0,0,0,0", "CONNECT at 14400 bps\n", 0},
        {"a modem taking two-dimensional coding, which the session chooses", "0,2", 24, "1,5,0,0,1,0,0,5",
         "CONNECT at 14400 bps\n", 288, "\r\n(0,1),(0-5),(0-2),(0-2),(0-1),(0),(0),(0-7)\r\n" + ok, "1,0", Coding::mr},
        {"two-dimensional coding offered, the session chooses MH", "0,2", 16, "0,5,0,0,0,0,0,5",
         "CONNECT at 14400 bps\n", 288, "\r\n(0,1),(0-5),(0-2),(0-2),(0-1),(0),(0),(0-7)\r\n" + ok, "1,0", Coding::mh},
        {"a modem taking T.6 and error correction, which the session chooses", "0,2", 16, "0,5,0,0,3,2,0,5",
         "CONNECT at 14400 bps\n", 288, "\r\n(0,1),(0-5),(0-2),(0-2),(0,1,3),(0-2),(0),(0-7)\r\n" + ok, "3,2",
         Coding::t6},
    };
    for (const auto& r : rows) {
        const std::vector<Say> talk = {{lid, ok}, answer_dial(), fdt(r.session), page_taken(), last_good()};
        const Class2Run run = run_class2_call(talk, 1, r.font, r.classes, r.caps_reply);
        EXPECT_EQ(run.status, 0) << r.name << "\n" << run.out;
        EXPECT_NE(run.out.find("Class 2 fax/modem detected OK\nModem set to Class 2 fax mode\n"), std::string::npos)
            << r.name;
        EXPECT_NE(run.out.find(r.printed), std::string::npos) << r.name << "\n" << run.out;
        EXPECT_EQ(run.min_line_bits, r.min_line_bits) << r.name;
        EXPECT_EQ(run.coding, r.coding) << r.name;
        const std::string fdcc =
            std::string(r.font == 24 ? "AT+FDCC=1,5,0,0," : "AT+FDCC=0,5,0,0,") + r.fdcc_df_ec + ",0,0\r";
        // The query, session command, identifier and dial must go out back to back, each ending in
        // CR.
        EXPECT_NE(run.sent.find("AT+FDCC=?\r" + fdcc + lid + "\rATDT5551234\r"), std::string::npos) << r.name;
        EXPECT_EQ(run.pages_sent(), std::vector<int>{1}) << r.name;
    }
}

// The capability query is answered ERROR and no talk is scripted. The call must end with status 5
// and never send ATDT.
TEST(Class2Call, CapabilitiesNotConfirmedEndBeforeDialling) {
    const Class2Run run = run_class2_call({}, 1, 16, "0,2", "\r\nERROR\r\n");
    EXPECT_EQ(run.status, 5);
    EXPECT_NE(run.out.find("Error set +FDCC\nCan not determine modem capability\nProceed to hang up\nModem hangs up\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.sent.find("ATDT"), std::string::npos);
}

// ESC and BEL become '?', and the identifier is cut at 20 characters: "?[2J?" plus A through O.
// The text after "+FCSI:" is printed as received, which is why the default " \"REMOTE 1\"" shows
// two blanks after FAX.
TEST(Class2Call, RemoteIdentifierIsCutAndPrintedWithoutControlCharacters) {
    const std::vector<Say> talk = {{lid, ok},
                                   answer_dial("\r\n+FCSI:\x1b[2J\x07"
                                               "ABCDEFGHIJKLMNOPQRSTUVWXYZ\r\n"),
                                   fdt(),
                                   page_taken(),
                                   last_good()};
    const Class2Run run = run_class2_call(talk, 1);
    EXPECT_NE(run.out.find("Connected to remote FAX ?[2J?ABCDEFGHIJKLMNO\n"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace kivo

// kivosip's event lines as kivod reads them: each shape the SIP line
// sends, read and written back the same; every line of a wrong shape
// refused with a reason (types, sizes, unknown names, characters that are
// no dial characters in the numbers); lines over the limit dropped whole
// by the pipe's reader; and a SIP channel's state in a line's status, kept
// across its calls and read back from its JSON.
#include "service/line_status.h"
#include "service/sip_events.h"
#include "service/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo {
namespace {

TEST(SipEvents, EachShapeIsReadAndWrittenBack) {
    for (const char* line : {
             R"({"event":"ready","channels":["/s/sip/sip0","/s/sip/sip1"]})",
             R"({"event":"registration","registered":true,"status":200,"reason":"OK"})",
             R"({"event":"registration","registered":false,"status":0,"reason":""})",
             R"({"event":"channel","channel":1,"state":"ringing","media":"none","caller":"+4930","called":"100"})",
             R"({"event":"channel","channel":63,"state":"call","media":"t38","caller":"a.b_c-d,*#","called":""})",
             R"({"event":"dialled","channel":1,"status":404})",
             R"({"event":"dialled","channel":0,"status":0})",
         }) {
        std::string error;
        const std::optional<SipEvent> e = read_sip_event(line, error);
        ASSERT_TRUE(e) << line << ": " << error;
        const std::optional<SipEvent> back = read_sip_event(sip_event_json(*e).dump(), error);
        ASSERT_TRUE(back);
        EXPECT_EQ(sip_event_json(*back), sip_event_json(*e));
    }
    std::string error;
    const auto e = read_sip_event(
        R"({"event":"channel","channel":2,"state":"call","media":"audio","caller":"5551234","called":"100"})", error);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->channel, 2);
    EXPECT_EQ(e->state, SipChannelState::call);
    EXPECT_EQ(e->media, SipMedia::audio);
    EXPECT_EQ(e->caller, "5551234");
    EXPECT_EQ(e->called, "100");
}

TEST(SipEvents, WrongShapesAreRefusedWithAReason) {
    const std::string long_reason(201, 'x');
    const std::string long_number(65, '1');
    for (const std::string& line : std::vector<std::string>{
             "",
             "not json",
             "[1,2]",
             R"({"event":"hello"})",
             R"({"event":5})",
             R"({"event":"ready","channels":[]})",
             R"({"event":"ready","channels":"sip0"})",
             R"({"event":"ready","channels":[1]})",
             R"({"event":"registration","registered":"yes","status":200,"reason":"OK"})",
             R"({"event":"registration","registered":true,"status":900,"reason":"OK"})",
             R"({"event":"registration","registered":true,"status":-1,"reason":"OK"})",
             R"({"event":"registration","registered":true,"status":200})",
             R"({"event":"registration","registered":false,"status":403,"reason":")" + long_reason + R"("})",
             R"({"event":"registration","registered":false,"status":403,"reason":"a\u001b[2Jb"})",
             R"({"event":"channel","channel":64,"state":"idle","media":"none","caller":"","called":""})",
             R"({"event":"dialled","channel":0})",
             R"({"event":"dialled","channel":64,"status":404})",
             R"({"event":"dialled","channel":0,"status":700})",
             R"({"event":"dialled","channel":0,"status":"404"})",
             R"({"event":"channel","channel":0.5,"state":"idle","media":"none","caller":"","called":""})",
             R"({"event":"channel","channel":0,"state":"talking","media":"none","caller":"","called":""})",
             R"({"event":"channel","channel":0,"state":"idle","media":"opus","caller":"","called":""})",
             R"({"event":"channel","channel":0,"state":"idle","media":"none","caller":"1\r\n2","called":""})",
             R"({"event":"channel","channel":0,"state":"idle","media":"none","caller":"","called":"1;rm"})",
             R"({"event":"channel","channel":0,"state":"idle","media":"none","caller":"+49 30","called":""})",
             R"({"event":"channel","channel":0,"state":"idle","media":"none","caller":")" + long_number +
                 R"(","called":""})",
             R"({"event":"channel","channel":0,"state":"idle","media":"none","caller":""})",
             R"({"event":"ready","channels":["a"],"pad":")" + std::string(max_sip_event_bytes, ' ') + R"("})",
         }) {
        std::string error;
        EXPECT_FALSE(read_sip_event(line, error)) << line;
        EXPECT_FALSE(error.empty()) << line;
    }
}

TEST(SipEvents, LinesOverTheLimitAreDroppedWholeAndTheNextRead) {
    LineReader reader(8);
    std::vector<std::string> lines;
    int dropped = 0;
    const auto take = [&](const std::string& bytes) {
        reader.take(
            bytes.data(), bytes.size(), [&](const std::string& l) { lines.push_back(l); }, [&] { ++dropped; });
    };
    // A line split over reads, one of exactly the limit, one over it in
    // two reads (dropped once), then one more and a last without its end.
    take("ab");
    take("c\n12345678\n123456789");
    take("0123456789\nok\nlast");
    reader.finish([&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(lines, (std::vector<std::string>{"abc", "12345678", "ok", "last"}));
    EXPECT_EQ(dropped, 1);
}

TEST(SipEvents, AChannelsStateIsPartOfItsLineStatus) {
    LineStatus s;
    s.line = "/s/sip/sip0";
    s.sip = true;
    s.registered = false;
    s.registration = "403 Forbidden";
    s.sip_state = SipChannelState::call;
    s.media = SipMedia::t38;
    EXPECT_EQ(line_sip_text(s), "SIP not registered (403 Forbidden); channel in a call over T.38");
    // A call's start and end keep the SIP line's part.
    line_call_started(s, 7, 1000, "5551234", 10000);
    line_ended(s, "", false, 20000);
    EXPECT_TRUE(s.sip);
    EXPECT_EQ(s.registration, "403 Forbidden");
    EXPECT_EQ(s.media, SipMedia::t38);
    EXPECT_EQ(line_status_text(s, 25),
              "/s/sip/sip0: idle (SIP not registered (403 Forbidden); channel in a call over T.38), for 5 s");
    const std::optional<LineStatus> back = line_status_from_json(line_status_json(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(line_status_json(*back), line_status_json(s));
    s.registered = true;
    s.media = SipMedia::audio;
    EXPECT_EQ(line_sip_text(s), "SIP registered; channel in a call over G.711");
    // When the server last confirmed the registration, kept across calls
    // and through the JSON.
    s.confirmed = 1000000000;
    EXPECT_NE(line_sip_text(s).find("SIP registered, confirmed "), std::string::npos) << line_sip_text(s);
    line_ended(s, "", false, 30000);
    EXPECT_EQ(s.confirmed, 1000000000);
    ASSERT_TRUE(line_status_from_json(line_status_json(s)));
    EXPECT_EQ(line_status_from_json(line_status_json(s))->confirmed, 1000000000);
    s.registered = false;
    s.registration = "server silent";
    EXPECT_NE(line_sip_text(s).find("SIP not registered (server silent), last confirmed "), std::string::npos);
    s.registered = true;
    s.confirmed = 0;

    // A modem's port has no SIP part; a SIP part of the wrong shape is no status.
    LineStatus modem;
    modem.line = "/dev/ttyS0";
    EXPECT_FALSE(line_status_json(modem).contains("sip"));
    nlohmann::json j = line_status_json(s);
    j["sip"]["media"] = "video";
    EXPECT_FALSE(line_status_from_json(j));
    j["sip"] = "yes";
    EXPECT_FALSE(line_status_from_json(j));
}

// Each class of final answer to a dial, as kivosip(8) tells it: busy and
// no answer are retried as such, a permanent answer ends the job, anything
// else is a failed call; the reason names the status in standard words.
TEST(SipEvents, DialAnswersAreClassedAsTheManualSays) {
    const struct {
        int status;
        SipDialClass what;
        const char* reason;
    } rows[] = {
        {486, SipDialClass::busy, "SIP 486 Busy Here"},
        {600, SipDialClass::busy, "SIP 600 Busy Everywhere"},
        {408, SipDialClass::no_answer, "SIP 408 Request Timeout"},
        {480, SipDialClass::no_answer, "SIP 480 Temporarily Unavailable"},
        {487, SipDialClass::no_answer, "SIP 487 Request Terminated"},
        {0, SipDialClass::no_answer, "SIP: no answer in time"},
        {404, SipDialClass::refused, "SIP 404 Not Found"},
        {484, SipDialClass::refused, "SIP 484 Address Incomplete"},
        {403, SipDialClass::refused, "SIP 403 Forbidden"},
        {603, SipDialClass::refused, "SIP 603 Decline"},
        {410, SipDialClass::refused, "SIP 410 Gone"},
        {604, SipDialClass::refused, "SIP 604 Does Not Exist Anywhere"},
        {500, SipDialClass::failed, "SIP 500"},
        {503, SipDialClass::failed, "SIP 503"},
        {488, SipDialClass::failed, "SIP 488"},
        {401, SipDialClass::failed, "SIP 401"},
        {699, SipDialClass::failed, "SIP 699"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(sip_dial_class(r.status), r.what) << r.status;
        EXPECT_EQ(sip_dial_reason(r.status), r.reason) << r.status;
    }
}

}  // namespace
}  // namespace kivo

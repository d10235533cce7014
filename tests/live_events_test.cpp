// The web page's event stream: kivod's pushes taken only in their right
// shape, the events a stream is sent (merged when it fell behind, each
// line as its user may see it), a waiting stream woken at once by a push
// and for good by the stop, and the cap on streams.
#include "web/live_events.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace kivo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Builds a line in the middle of job 12's send, owned by uid 1000 and dialling 5551234, at page 1
// of 2 at 14400 bps with ECM.
LineStatus sending_line() {
    LineStatus s;
    s.line = "/dev/ttyS0";
    line_call_started(s, 12, 1000, "5551234", 100000);
    ChildReport r;
    r.kind = ChildReport::Kind::sending;
    r.page = 1;
    r.pages = 2;
    r.rate = 14400;
    r.ecm = true;
    line_take_report(s, r, 110000);
    return s;
}

// Wraps line statuses in the shape take_push accepts: {"push":"lines","lines":[...]}.
json lines_push(const std::vector<LineStatus>& lines) {
    json list = json::array();
    for (const LineStatus& s : lines) list.push_back(line_status_json(s));
    return json{{"push", "lines"}, {"lines", list}};
}

// The data of the event `name` in `text`, or null when there is none.
json event_data(const std::string& text, const std::string& name) {
    // Reads an event in the stream's text form: "event: name", then "data: " and one line of JSON.
    // The data ends at the next newline, so a payload spread over several lines would not parse.
    const std::string head = "event: " + name + "\ndata: ";
    const std::size_t at = text.find(head);
    if (at == std::string::npos) return nullptr;
    const std::size_t from = at + head.size();
    return json::parse(text.substr(from, text.find('\n', from) - from));
}

TEST(LiveEvents, PushesOfTheWrongShapeChangeNothing) {
    // The admit checks at the end of the last test show these limits: two streams per user and
    // four in all.
    LiveEvents live(2, 4);
    json bad_line = lines_push({sending_line()});
    bad_line["lines"][0]["phase"] = "flying";
    // Each of the 300 lines is well formed, so the count alone is what must be refused.
    json too_many = lines_push(std::vector<LineStatus>(300, sending_line()));
    for (const json& push :
         {json{{"push", "weather"}}, json{{"push", 1}}, json::array(), json{{"lines", json::array()}},
          json{{"push", "lines"}}, json{{"push", "lines"}, {"lines", "all"}}, bad_line, too_many})
        EXPECT_FALSE(live.take_push(push)) << push.dump().substr(0, 200);
    // Refused pushes leave every counter at zero and no line status stored.
    const LiveState s = live.now();
    EXPECT_EQ(s.lines + s.jobs + s.received, 0u);
    EXPECT_TRUE(s.line_status.empty());
}

TEST(LiveEvents, AStreamIsSentWhatChangedAsItsUserMaySeeIt) {
    LiveEvents live(2, 4);
    const WebUser owner{1000, "owner", false}, other{1001, "other", false}, admin{0, "root", true};
    // This is the state before any push; comparing it with the later state tells a stream what it
    // missed.
    const LiveState start = live.now();
    ASSERT_TRUE(live.take_push(lines_push({sending_line()})));
    ASSERT_TRUE(live.take_push(json{{"push", "jobs"}}));
    ASSERT_TRUE(live.take_push(json{{"push", "jobs"}}));
    ASSERT_TRUE(live.take_push(json{{"push", "received"}}));
    const LiveState now = live.now();

    // Behind by four pushes: one of each event, the latest state.
    const std::string mine = live_events_text(start, now, owner);
    // The owner sees the number and job of its own call, but never the owner uid itself.
    const json lines = event_data(mine, "lines");
    ASSERT_TRUE(lines.is_object());
    ASSERT_EQ(lines["lines"].size(), 1u);
    EXPECT_EQ(lines["lines"][0]["text"], "sending page 1 of 2 at 14400 bps with ECM");
    EXPECT_EQ(lines["lines"][0]["number"], "5551234");
    EXPECT_EQ(lines["lines"][0]["job"], 12);
    EXPECT_FALSE(lines["lines"][0].contains("owner"));
    EXPECT_TRUE(event_data(mine, "jobs").is_object());
    // Two jobs pushes give a single jobs event, since find and rfind agree only when it occurs
    // once.
    EXPECT_EQ(mine.find("event: jobs"), mine.rfind("event: jobs")) << "marks are merged";
    EXPECT_TRUE(event_data(mine, "received").is_null()) << "the received faxes are an admin's";

    // Another non-admin user gets the same line, with the number blanked and the job as 0.
    const json theirs = event_data(live_events_text(start, now, other), "lines");
    EXPECT_EQ(theirs["lines"][0]["number"], "");
    EXPECT_EQ(theirs["lines"][0]["job"], 0);
    EXPECT_TRUE(event_data(live_events_text(start, now, admin), "received").is_object());

    // When nothing changed between the two states, no text is sent at all.
    EXPECT_EQ(live_events_text(now, now, admin), "");
    // A new stream first gets the current lines and a hello event, without waiting for a push.
    const std::string first = live_events_start(now, owner);
    EXPECT_TRUE(event_data(first, "lines").is_object());
    EXPECT_TRUE(event_data(first, "hello").is_object());
}

TEST(LiveEvents, AWaitingStreamWakesAtAPushAndEndsAtTheStop) {
    LiveEvents live(2, 4);
    const LiveState seen = live.now();
    // With no push, the wait returns at its timeout with the counters unchanged.
    EXPECT_EQ(live.wait(seen, 20ms).jobs, 0u) << "nothing new: the heartbeat's time passes";
    // The waiter runs on its own thread with a 10 s timeout, so a return within 2 s below can only
    // come from the push.
    auto woken = std::async(std::launch::async, [&] { return live.wait(seen, 10s); });
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(live.take_push(json{{"push", "jobs"}}));
    ASSERT_EQ(woken.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(woken.get().jobs, 1u);

    auto stopped = std::async(std::launch::async, [&] { return live.wait(live.now(), 10s); });
    std::this_thread::sleep_for(50ms);
    // close wakes the waiter, and the state it returns is marked closed.
    live.close();
    ASSERT_EQ(stopped.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(stopped.get().closed);
    EXPECT_TRUE(live.wait(LiveState{}, 10s).closed) << "and every later wait returns at once";

    // Streams per user and in all.
    EXPECT_TRUE(live.admit("a"));
    EXPECT_TRUE(live.admit("a"));
    // A third stream for the same user is refused at the per-user limit of 2.
    EXPECT_FALSE(live.admit("a"));
    EXPECT_TRUE(live.admit("b"));
    EXPECT_TRUE(live.admit("c"));
    // Four streams are now open, the limit in all, so even a new user is refused.
    EXPECT_FALSE(live.admit("d"));
    // Releasing one of a's streams frees a slot for any user.
    live.release("a");
    EXPECT_TRUE(live.admit("d"));
}

}  // namespace
}  // namespace kivo

/*
 * Exercises the JSON messages between clients and kivod: a Request is turned into JSON by
 * request_json and read back by read_request, which checks its fields and, on a bad one, returns
 * false with an error of the form "field: what is wrong" instead of throwing. read_job_page reads
 * the paging fields of a list request, read_submission takes a kept submission as a framed request
 * followed by one frame per document, and answer_status reads kivod's answers into ok, again and
 * error. The cases pin the exact refusal wording clients see and the names results travel under.
 */
#include "service/messages.h"

#include <gtest/gtest.h>

#include <string>

#include "service/job_json.h"
#include "service/json_fields.h"
#include "service/protocol.h"

namespace kivo {
namespace {

using nlohmann::json;

TEST(Messages, ARequestComesBackAsItWasWritten) {
    Request r;
    r.op = "send";
    r.number = "555 1234";
    r.files = {"a.txt", "b.pdf"};
    r.notify = "/bin/true";
    r.report_to = "ann@example.org";
    // Only the resolution, dither and fax_file of these options are checked after the round trip.
    r.options = SendOptions{Resolution::standard, false, true, false};
    r.submission = new_submission_id();
    r.proof = true;
    ASSERT_TRUE(valid_submission_id(r.submission));
    // A second call gives a different id.
    EXPECT_NE(new_submission_id(), r.submission);
    Request back;
    std::string error;
    // request_json builds the JSON, dump turns it into the text a client sends, and read_request
    // reads that text back into back.
    ASSERT_TRUE(read_request(request_json(r).dump(), back, error)) << error;
    EXPECT_EQ(back.number, r.number);
    EXPECT_EQ(back.files, r.files);
    EXPECT_EQ(back.notify, r.notify);
    EXPECT_EQ(back.report_to, r.report_to);
    EXPECT_EQ(back.options.resolution, Resolution::standard);
    EXPECT_TRUE(back.options.dither);
    EXPECT_FALSE(back.options.fax_file);
    EXPECT_EQ(back.submission, r.submission);
    EXPECT_TRUE(back.proof);

    // Aggregate initialisation sets op and a job of 0 and value-initialises the rest; a find
    // carries only its submission id.
    Request find{"find", 0, {}, {}, {}, {}, {}, {}, {}, {}};
    find.submission = r.submission;
    ASSERT_TRUE(read_request(request_json(find).dump(), back, error)) << error;
    EXPECT_EQ(back.op, "find");
    EXPECT_EQ(back.submission, r.submission);

    // These operations carry only a job number.
    for (const char* op : {"show", "cancel", "wait", "delete"}) {
        ASSERT_TRUE(read_request(request_json(Request{op, 42, {}, {}, {}, {}, {}, {}, {}, {}}).dump(), back, error)) << op;
        EXPECT_EQ(back.op, op);
        EXPECT_EQ(back.job, 42);
    }
    // A schedule goes with a send and an alter; a new number with an
    // alter and a resend.
    r.schedule = JobSchedule{1'800'000'000, 9, 2, 1'800'086'400};
    ASSERT_TRUE(read_request(request_json(r).dump(), back, error)) << error;
    EXPECT_EQ(back.schedule.at, r.schedule.at);
    EXPECT_EQ(back.schedule.priority, 9);
    EXPECT_EQ(back.schedule.tries, 2);
    EXPECT_EQ(back.schedule.kill_time, r.schedule.kill_time);
    for (const char* op : {"alter", "resend"}) {
        // back is reused across reads, so the 0 priority for a resend shows both that its schedule
        // is not read and that read_request keeps no field from the previous alter.
        Request change{op, 42, {}, {}, {}, {}, {}, {}, r.schedule, "5550100"};
        ASSERT_TRUE(read_request(request_json(change).dump(), back, error)) << op << ": " << error;
        EXPECT_EQ(back.job, 42);
        EXPECT_EQ(back.new_number, "5550100");
        EXPECT_EQ(back.schedule.priority, change.op == "alter" ? 9 : 0) << op;
    }
    Request fax;
    fax.op = "delete-fax";
    fax.fax = "2026-12-13_074905-2";
    ASSERT_TRUE(read_request(request_json(fax).dump(), back, error)) << error;
    EXPECT_EQ(back.fax, fax.fax);
    // Operations that take no argument.
    for (const char* op : {"list", "web", "status"}) {
        ASSERT_TRUE(read_request(request_json(Request{op, 0, {}, {}, {}, {}, {}, {}, {}, {}}).dump(), back, error)) << op;
        EXPECT_EQ(back.op, op);
    }
}

// Each request is refused with a line that names what is wrong: none
// throws, whatever the type of a field.
TEST(Messages, HostileRequestsAreRefusedNeverThrown) {
    const std::string send = R"("op":"send","files":["a"])";
    // One character past the longest name accepted.
    const std::string long_name(max_name_length + 1, 'x');
    json many_files = json::array();
    // i from 0 through max_job_files pushes max_job_files + 1 names, one over the limit.
    for (int i = 0; i <= max_job_files; ++i) many_files.push_back("f");
    // Each payload must be refused with an error containing the given text. 18446744073709551615,
    // the largest 64-bit unsigned value, is out of range for a job; a control character in an
    // unknown op is echoed as "?"; an upper-case id of 32 characters and a path both fail the id
    // format check, while 33 characters are refused as longer; 1e30 for kill_time is refused.
    const struct {
        std::string payload;
        std::string error;  // a part of the refusal
    } cases[] = {
        {"", "not a request"},
        {"[1,2]", "not a request"},
        {"\"send\"", "not a request"},
        {R"({"op":"send")", "not a request"},  // cut short
        {R"({})", "op: missing"},
        {R"({"op":5})", "op: not text"},
        {R"({"op":"reboot"})", "unknown request reboot"},
        {R"({"op":"x\u0001y"})", "unknown request x?y"},
        {R"({"op":"show"})", "job: missing"},
        {R"({"op":"show","job":"12"})", "job: not a whole number"},
        {R"({"op":"show","job":1.5})", "job: not a whole number"},
        {R"({"op":"show","job":-3})", "job: not from 1"},
        {R"({"op":"cancel","job":18446744073709551615})", "job: not in range"},
        {"{" + send + R"(,"number":5551234})", "number: not text"},
        {R"({"op":"send","number":"1"})", "files: missing"},
        {R"({"op":"send","number":"1","files":"a"})", "files: not a list"},
        {R"({"op":"send","number":"1","files":[1]})", "files: not a list of text"},
        {R"({"op":"send","number":"1","files":[]})", "a fax takes 1 to 99 documents"},
        {R"({"op":"send","number":"1","files":)" + many_files.dump() + "}", "files: more than 99"},
        {R"({"op":"send","number":"1","files":[")" + long_name + R"("]})", "files: an item longer than"},
        {"{" + send + R"(,"number":")" + long_name + R"("})", "number: longer than"},
        {"{" + send + R"(,"number":"1","notify":["x"]})", "notify: not text"},
        {"{" + send + R"(,"number":"1","report_to":{}})", "report_to: not text"},
        {"{" + send + R"(,"number":"1","proof":"yes"})", "proof: not true or false"},
        {"{" + send + R"(,"number":"1","options":5})", "options: not a JSON object"},
        {"{" + send + R"(,"number":"1","submission":7})", "submission: not text"},
        {"{" + send + R"(,"number":"1","submission":"0123456789ABCDEF0123456789abcdef"})", "submission: not 32"},
        {"{" + send + R"(,"number":"1","submission":"../../etc"})", "submission: not 32"},
        {"{" + send + R"(,"number":"1","submission":"0123456789abcdef0123456789abcdef0"})", "submission: longer"},
        {R"({"op":"find"})", "submission: missing"},
        {R"({"op":"find","submission":""})", "submission: missing"},
        {"{" + send + R"(,"number":"1","schedule":[]})", "schedule: not a JSON object"},
        {"{" + send + R"(,"number":"1","schedule":{"priority":10}})", "schedule: priority: not in range"},
        {"{" + send + R"(,"number":"1","schedule":{"at":-1}})", "schedule: at: not from 0"},
        {"{" + send + R"(,"number":"1","schedule":{"tries":"3"}})", "schedule: tries: not a whole number"},
        {R"({"op":"alter"})", "job: missing"},
        {R"({"op":"alter","job":1,"number":5})", "number: not text"},
        {R"({"op":"alter","job":1,"schedule":{"kill_time":1e30}})", "schedule: kill_time: not"},
        {R"({"op":"resend","job":0})", "job: not from 1"},
        {R"({"op":"resend","job":1,"number":")" + long_name + R"("})", "number: longer than"},
        {"{" + send + R"(,"number":"1","options":{"fine":"yes"}})", "options: fine: not true or false"},
        {"{" + send + R"(,"number":"1","options":{"one_d":1}})", "options: one_d: not true or false"},
        {"{" + send + R"(,"number":"1","options":{"resolution":"high"}})", "options: resolution: not auto"},
        {"{" + send + R"(,"number":"1","options":{"resolution":true}})", "options: resolution: not text"},
        {R"({"op":"delete"})", "job: missing"},
        {R"({"op":"delete-fax"})", "fax: missing"},
        {R"({"op":"delete-fax","fax":7})", "fax: not text"},
        {R"({"op":"delete-fax","fax":"../jobs/1"})", "fax: not the name of a received fax"},
        {R"({"op":"delete-fax","fax":""})", "fax: not the name of a received fax"},
        {R"({"op":"delete-fax","fax":")" + std::string(65, '1') + R"("})", "fax: longer than"},
        {R"({"op":"faxes","search":7})", "search: not text"},
        {R"({"op":"faxes","search":"a\u001b[2J"})", "search: not printable text"},
        {R"({"op":"faxes","search":")" + std::string(201, 'a') + R"("})", "search: longer than"},
        {R"({"op":"faxes","offset":-1})", "offset: not from 0"},
        {R"({"op":"faxes","limit":0})", "limit: not from 1"},
        {R"({"op":"faxes","limit":101})", "limit: not in range"},
        {R"({"op":"faxes","limit":"5"})", "limit: not a whole number"},
    };
    for (const auto& c : cases) {
        Request r;
        std::string error;
        bool read = true;
        // read starts true, so if read_request throws, the refusal check below fails as well as
        // EXPECT_NO_THROW.
        EXPECT_NO_THROW(read = read_request(c.payload, r, error)) << c.payload;
        EXPECT_FALSE(read) << c.payload;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.payload << ": " << error;
    }
}

// The resolution as clients name it; one from before the name was there
// says "fine": true for fine and asks for nothing otherwise.
TEST(Messages, AListPageIsReadWithinItsBoundsOrRefusedByField) {
    // paged is set whenever the request carries offset, limit or q, even an empty or refused one;
    // without them the defaults are offset 0 and limit 50. Limits run from 1 to 100, an offset of
    // 1,000,000,001 is too far, and both ESC and DEL count as control characters in q.
    const struct {
        const char* request;
        bool ok, paged;
        std::size_t offset, limit;
        const char* search_or_error;
    } cases[] = {
        {R"({"op":"jobs"})", true, false, 0, 50, ""},
        {R"({"op":"jobs","offset":100,"limit":100,"q":"acme 5%"})", true, true, 100, 100, "acme 5%"},
        {R"({"op":"jobs","q":""})", true, true, 0, 50, ""},
        {R"({"op":"jobs","limit":101})", false, true, 0, 0, "limit"},
        {R"({"op":"jobs","limit":0})", false, true, 0, 0, "limit"},
        {R"({"op":"jobs","offset":-1})", false, true, 0, 0, "offset"},
        {R"({"op":"jobs","offset":1000000001})", false, true, 0, 0, "offset"},
        {R"({"op":"jobs","offset":"5"})", false, true, 0, 0, "offset"},
        {R"({"op":"jobs","limit":1.5})", false, true, 0, 0, "limit"},
        {R"({"op":"jobs","q":5})", false, true, 0, 0, "q"},
        {R"({"op":"jobs","q":"a\u001bb"})", false, true, 0, 0, "q: control"},
        {R"({"op":"jobs","q":"a\u007fb"})", false, true, 0, 0, "q: control"},
    };
    for (const auto& c : cases) {
        JobQuery query;
        bool paged = false;
        std::string error;
        // read_job_page takes parsed JSON, and as the checks below show it needs no op field.
        const bool ok = read_job_page(json::parse(c.request), paged, query, error);
        EXPECT_EQ(ok, c.ok) << c.request << ": " << error;
        EXPECT_EQ(paged, c.paged) << c.request;
        if (ok) {
            EXPECT_EQ(query.offset, c.offset) << c.request;
            EXPECT_EQ(query.limit, c.limit) << c.request;
            EXPECT_EQ(query.search, c.search_or_error) << c.request;
        } else {
            EXPECT_NE(error.find(c.search_or_error), std::string::npos) << c.request << ": " << error;
        }
    }
    std::string error;
    JobQuery query;
    bool paged = false;
    // The search limit is inclusive: max_job_search characters pass, one more is refused.
    EXPECT_FALSE(read_job_page(json{{"q", std::string(max_job_search + 1, 'a')}}, paged, query, error));
    EXPECT_TRUE(read_job_page(json{{"q", std::string(max_job_search, 'a')}}, paged, query, error)) << error;
}

TEST(Messages, AResolutionIsReadByNameOrFromTheOldFineFlag) {
    const std::string send = R"({"op":"send","number":"1","files":["a"],"options":)";
    // No options means automatic; the old fine flag maps true to fine and false to automatic, and
    // a resolution name, when present, wins over it.
    const struct {
        std::string options;
        Resolution expected;
    } cases[] = {
        {"{}", Resolution::automatic},
        {R"({"resolution":"auto"})", Resolution::automatic},
        {R"({"resolution":"standard"})", Resolution::standard},
        {R"({"resolution":"fine"})", Resolution::fine},
        {R"({"fine":true})", Resolution::fine},
        {R"({"fine":false})", Resolution::automatic},
        {R"({"fine":true,"resolution":"standard"})", Resolution::standard},
    };
    for (const auto& c : cases) {
        Request r;
        std::string error;
        // send ends with "options":, so each case closes the object with its own options and a
        // final brace.
        ASSERT_TRUE(read_request(send + c.options + "}", r, error)) << c.options << ": " << error;
        EXPECT_EQ(r.options.resolution, c.expected) << c.options;
    }
}

// A kept submission is taken only whole: its request, one frame per
// document, and nothing after.
TEST(Messages, AKeptSubmissionIsTakenOnlyWhole) {
    const std::string request = R"({"op":"send","number":"1","files":["a","b"]})";
    // The request names two files, so exactly two document frames must follow it.
    const std::string whole = frame(request) + frame("one") + frame("two");
    Submission s;
    std::string error;
    ASSERT_TRUE(read_submission(whole, s, error)) << error;
    EXPECT_EQ(s.documents, (std::vector<std::string>{"one", "two"}));

    std::string huge = frame(request);
    huge += std::string("\xFF\xFF\xFF\xFF", 4);  // a frame beyond the largest taken
    // Three bytes do not hold a whole first frame; a list request or a bad field is refused by
    // what the frame says; one document for two files, a last byte cut off or one byte too many
    // each fail; and a frame whose length alone is too large is refused though none of its bytes
    // follow.
    const struct {
        std::string bytes;
        std::string error;
    } cases[] = {
        {"", "no whole request"},
        {whole.substr(0, 3), "no whole request"},
        {frame(R"({"op":"list"})"), "not a fax to send"},
        {frame(R"({"op":"send","number":1,"files":["a"]})"), "number: not text"},
        {frame(request) + frame("one"), "a document is missing"},
        {whole.substr(0, whole.size() - 1), "a document is missing"},
        {whole + "x", "bytes after the last document"},
        {huge, "too large"},
    };
    for (const auto& c : cases) {
        // s and error are reused; each case needs only a refusal whose error contains its text.
        EXPECT_FALSE(read_submission(c.bytes, s, error)) << c.error;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.error << ": " << error;
    }
}

// Clients act on the answer's flag, never on its wording.
TEST(Messages, AnAnswerTellsATemporaryFailureByItsFlag) {
    // A missing or empty error still reads as "refused", and again is kept even then; a field of
    // the wrong type, including again as the text "true", makes the whole answer not understood
    // with again false.
    const struct {
        json answer;
        bool ok, again;
        std::string error;
    } cases[] = {
        {json{{"ok", true}, {"job", 3}}, true, false, ""},
        {error_answer("the number is bad"), false, false, "the number is bad"},
        {error_answer("the documents could not be stored", true), false, true, "the documents could not be stored"},
        {json{{"ok", false}}, false, false, "refused"},
        {json{{"ok", false}, {"error", ""}, {"again", true}}, false, true, "refused"},
        {json{{"ok", "yes"}}, false, false, "kivod's answer is not understood"},
        {json{{"ok", false}, {"error", 5}}, false, false, "kivod's answer is not understood"},
        {json{{"ok", false}, {"error", "x"}, {"again", "true"}}, false, false, "kivod's answer is not understood"},
        {json::array(), false, false, "kivod's answer is not understood"},
    };
    for (const auto& c : cases) {
        const AnswerStatus s = answer_status(c.answer);
        EXPECT_EQ(s.ok, c.ok) << c.answer;
        EXPECT_EQ(s.again, c.again) << c.answer;
        EXPECT_EQ(s.error, c.error) << c.answer;
    }
}

// Each listed value must come back from its own name; a numeral such as "2" is not a name.
TEST(Messages, ResultsGoByNameBothWays) {
    for (CancelResult r :
         {CancelResult::cancelled, CancelResult::in_call, CancelResult::ended, CancelResult::not_found}) {
        CancelResult back{};
        ASSERT_TRUE(cancel_result_from_name(cancel_result_name(r), back));
        EXPECT_EQ(back, r);
    }
    for (RetryResult r :
         {RetryResult::queued, RetryResult::not_ended, RetryResult::delivered, RetryResult::not_found}) {
        RetryResult back{};
        ASSERT_TRUE(retry_result_from_name(retry_result_name(r), back));
        EXPECT_EQ(back, r);
    }
    CancelResult c{};
    EXPECT_FALSE(cancel_result_from_name("2", c));
}

}  // namespace
}  // namespace kivo

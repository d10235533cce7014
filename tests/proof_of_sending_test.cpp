// The proof of sending: what a call learnt of the far end kept in its
// attempt, the transmission report's lines, the PDF (checked by qpdf, its
// report read back by pdftotext, its pages pel for pel the pages sent),
// and the proof attached to the report mail.
#include "service/proof_of_sending.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "document/page_png.h"
#include "queue/sqlite_queue.h"
#include "settings/mail_config.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

// The fake clock's start; attempt and job times below are offsets from it.
constexpr std::int64_t t0 = 1'800'000'000;
// Waits of 180 s after busy, 300 s after no answer and 60 s after a broken call, with 3 tries and
// 5 dials, as the queue tests' cases show.
const RetryPolicy policy{180, 300, 60, 3, 5};
// A standard-resolution page file, copied below as both pages of the job.
const std::string standard_page = KIVO_SOURCE_DIR "/tests/fixtures/send/cp437-standard.fax";

// Runs the command through the shell and collects its whole standard output. It returns what was
// read so far, or nothing if popen fails; pclose runs through the unique_ptr's deleter.
std::string command_output(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
    return out;
}

// Job 12 to 5550100, done, with both of its two pages confirmed.
Job delivered_job() {
    Job job;
    job.id = 12;
    job.number = "5550100";
    job.state = JobState::done;
    job.pages = 2;
    job.pages_confirmed = 2;
    job.submitted = t0;
    return job;
}

// Two calls: a busy one on ttyS0 and a delivered one on ttyS1 from t0+300 to t0+375. The second
// call's 75 s is the report's "1 min 15 s".
std::vector<Attempt> two_calls(const std::string& remote) {
    std::vector<Attempt> a(2);
    a[0].job = a[1].job = 12;
    a[0].number = 1;
    a[0].start = t0 + 10;
    a[0].end = t0 + 40;
    a[0].port = "/dev/ttyS0";
    a[0].ended = true;
    a[0].outcome = CallOutcome::busy;
    a[1].number = 2;
    a[1].start = t0 + 300;
    a[1].end = t0 + 375;
    a[1].port = "/dev/ttyS1";
    a[1].pages = 2;
    a[1].connected = a[1].ended = true;
    a[1].outcome = CallOutcome::delivered;
    a[1].remote = remote;
    a[1].rate = 9600;
    a[1].ecm = true;
    return a;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The first training report sets the far end's identifier. The second, with an empty identifier,
// keeps it but replaces the rate and the ECM flag, so the last rate wins. A report after
// finish_attempt is ignored.
TEST(ProofStore, ACallKeepsTheFarEndsIdentifierAndItsLastRate) {
    test::TempDir dir;
    SqliteQueue q(dir.path() + "queue.db");
    const std::int64_t id = q.reserve(1000, t0);
    NewJob j;
    j.number = "5550100";
    j.owner = 1000;
    j.pages = 1;
    q.submit(id, j, t0);
    ASSERT_TRUE(q.claim("/dev/ttyS0", t0));
    q.record_training(id, 1, "+49 30 1234", 14400, true);
    q.record_training(id, 1, "", 9600, false);  // a fallback
    q.finish_attempt(id, 1, CallOutcome::delivered, "", policy, t0 + 60);
    q.record_training(id, 1, "LATE", 4800, true);  // a report after the end changes nothing
    const std::vector<Attempt> a = q.attempts(id);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].remote, "+49 30 1234");
    EXPECT_EQ(a[0].rate, 9600);
    EXPECT_FALSE(a[0].ecm);
}

TEST(ProofReport, ItsLinesTellTheCallTheReportIsAbout) {
    struct Case {
        const char* what;
        JobState state;
        int confirmed;
        std::string remote;
        bool trained;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"delivered",
         JobState::done,
         2,
         "FAR END",
         true,
         {"Job:          12", "Number:       5550100", "Name:         -", "Remote ID:    FAR END",
          "Duration:     1 min 15 s", "Pages:        2 of 2 confirmed", "Rate:         9600 bit/s", "ECM:          yes",
          "Resolution:   standard (98 lines per inch)", "Outcome:      delivered", "Calls (2):",
          "The pages as sent follow this page."}},
        {"failed part way, the identifier's control bytes shown as '?'",
         JobState::failed,
         1,
         "FAR\x1b[2J",
         true,
         {"Remote ID:    FAR?[2J", "Pages:        1 of 2 confirmed", "Outcome:      failed",
          "The confirmed page 1 follow this page; page 2 of 2 not sent (not confirmed by the far end)."}},
        {"no call trained",
         JobState::cancelled,
         0,
         "",
         false,
         {"Remote ID:    -", "Rate:         -", "ECM:          -",
          "No page was confirmed by the far end: pages 1-2 of 2 not sent."}},
    };
    // Each case's lines must appear among the report's lines, and every line must be free of
    // control bytes and DEL. That is why the escape byte in "FAR\x1b[2J" shows as '?'.
    for (const Case& c : cases) {
        Job job = delivered_job();
        job.state = c.state;
        job.pages_confirmed = c.confirmed;
        std::vector<Attempt> calls = two_calls(c.remote);
        // A rate of 0 marks a call that never trained, so Rate and ECM show "-".
        if (!c.trained) calls[1].rate = 0;
        const std::vector<std::string> lines = transmission_report_lines(job, calls, "");
        for (const std::string& line : c.lines) EXPECT_TRUE(has_line(lines, line)) << c.what << ": " << line;
        for (const std::string& line : lines)
            for (const char ch : line) EXPECT_TRUE(ch >= ' ' && ch != 0x7f) << c.what << ": " << line;
    }
    // The third argument is the name shown; with an empty one, as above, the line shows "-".
    EXPECT_TRUE(has_line(transmission_report_lines(delivered_job(), {}, "Ann Example"), "Name:         Ann Example"));
}

TEST(ProofReport, MadeForADeliveryAndForAnEndAfterConfirmedPages) {
    struct Case {
        JobState state;
        int confirmed;
        bool wanted;
    };
    // A proof is wanted only in a final state with at least one confirmed page. A waiting job with
    // a confirmed page gets none, and neither does a failed or cancelled job with no confirmed
    // page.
    for (const Case c :
         {Case{JobState::done, 2, true}, Case{JobState::failed, 1, true}, Case{JobState::cancelled, 1, true},
          Case{JobState::failed, 0, false}, Case{JobState::cancelled, 0, false}, Case{JobState::waiting, 1, false}}) {
        Job job = delivered_job();
        job.state = c.state;
        job.pages_confirmed = c.confirmed;
        EXPECT_EQ(proof_wanted(job), c.wanted) << job_state_name(c.state) << " " << c.confirmed;
    }
}

class ProofFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The page files are named by page number; write_proof reads them from the directory
        // given.
        for (const char* name : {"p001.fax", "p002.fax"}) std::filesystem::copy_file(standard_page, dir.path() + name);
    }
    test::TempDir dir;
};

TEST_F(ProofFile, TheReportComesFirstThenThePagesAsSent) {
    std::string error;
    // Parentheses and a backslash are the PDF string's own bytes.
    ASSERT_TRUE(write_proof(delivered_job(), two_calls("FAR (END) \\1"), dir.path(), error)) << error;
    const std::string pdf = proof_path(dir.path());
    // qpdf --check must pass, and the PDF must hold the report page plus the two pages sent.
    EXPECT_EQ(std::system(("qpdf --check '" + pdf + "' > /dev/null").c_str()), 0);
    ASSERT_EQ(pdf_page_count(pdf, error), 3) << error;
    const std::string report = command_output("pdftotext -layout -f 1 -l 1 '" + pdf + "' -");
    for (const char* text : {"TRANSMISSION REPORT", "Job:          12", "Number:       5550100",
                             "Remote ID:    FAR (END) \\1", "Pages:        2 of 2 confirmed", "ECM:          yes"})
        EXPECT_NE(report.find(text), std::string::npos) << text << " in\n" << report;
    BitImage sent, shown;
    double sent_lpi = 0, shown_lpi = 0;
    ASSERT_TRUE(read_page_file_bits(standard_page, sent, sent_lpi, error)) << error;
    // PDF pages 2 and 3 must give back the sent page's bits, height and 98 lines per inch.
    for (int n : {2, 3}) {
        ASSERT_TRUE(read_pdf_page_bits(pdf, n, shown, shown_lpi, error)) << error;
        EXPECT_EQ(shown_lpi, 98.0);
        EXPECT_EQ(shown.height, sent.height);
        EXPECT_TRUE(shown.bits == sent.bits) << "page " << n << " is the page sent, pel for pel";
    }
}

TEST_F(ProofFile, AJobNotDeliveredInFullShowsOnlyTheConfirmedPages) {
    Job job = delivered_job();
    job.state = JobState::failed;
    job.pages_confirmed = 1;
    // Only page 1 is confirmed, so the proof must be written without reading page 2 and has 2 PDF
    // pages.
    std::filesystem::remove(dir.path() + "p002.fax");  // never read: it was not sent
    std::string error;
    ASSERT_TRUE(write_proof(job, two_calls("X"), dir.path(), error)) << error;
    const std::string pdf = proof_path(dir.path());
    EXPECT_EQ(pdf_page_count(pdf, error), 2) << error;
    const std::string report = command_output("pdftotext -layout -f 1 -l 1 '" + pdf + "' -");
    EXPECT_EQ(report.find("The pages as sent follow"), std::string::npos) << report;
    EXPECT_NE(report.find("page 2 of 2 not sent"), std::string::npos) << report;
}

// A delivered job needs page 2. Its absence makes write_proof fail with an error that starts with
// "page 2: " and leaves no proof file.
TEST_F(ProofFile, APageThatCannotBeReadLeavesNoProof) {
    std::filesystem::remove(dir.path() + "p002.fax");
    std::string error;
    EXPECT_FALSE(write_proof(delivered_job(), two_calls("X"), dir.path(), error));
    EXPECT_EQ(error.rfind("page 2: ", 0), 0u) << error;
    EXPECT_FALSE(std::filesystem::exists(proof_path(dir.path())));
}

TEST_F(ProofFile, TheReportMailCarriesTheProofOrSaysThereIsNone) {
    std::string error;
    ASSERT_TRUE(write_proof(delivered_job(), two_calls("X"), dir.path(), error)) << error;
    OutgoingMail mail;
    // The attachment's name carries the job id, and its data must be the proof file's exact bytes.
    attach_proof(mail, delivered_job(), proof_path(dir.path()));
    ASSERT_EQ(mail.attachments.size(), 1u);
    EXPECT_EQ(mail.attachments[0].file_name, "fax-12-proof.pdf");
    EXPECT_EQ(mail.attachments[0].content_type, "application/pdf");
    const std::vector<std::uint8_t> file = test::read_file(proof_path(dir.path()));
    EXPECT_EQ(mail.attachments[0].data, std::string(file.begin(), file.end()));

    OutgoingMail without;
    // A path with no file behind it gives no attachment, only a note in the mail's text.
    attach_proof(without, delivered_job(), dir.path() + "none.pdf");
    EXPECT_TRUE(without.attachments.empty());
    EXPECT_NE(without.text.find("No proof of sending"), std::string::npos);
}

TEST(ProofSetting, MailProofIsYesOrNo) {
    struct Case {
        const char* text;
        bool ok;
        bool proof;
    };
    // An empty configuration means no. The key and the value are read in any case, and "maybe" is
    // refused.
    for (const Case c : {Case{"", true, false}, Case{"MailProof yes\n", true, true},
                         Case{"mailproof NO\n", true, false}, Case{"MailProof maybe\n", false, false}}) {
        MailConfig cfg;
        mail_config_parse(cfg, c.text);
        // proof starts as the opposite of the expected value, so a match shows that
        // mail_proof_setting wrote it.
        bool proof = !c.proof;
        std::string error;
        EXPECT_EQ(mail_proof_setting(cfg.proof, proof, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(proof, c.proof) << c.text;
        } else {
            EXPECT_EQ(error, "MailProof: not yes or no");
        }
    }
    EXPECT_TRUE(is_mail_key("MailProof"));
}

}  // namespace
}  // namespace kivo

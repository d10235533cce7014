// Which submissions are prepared now: no more than the cores at once and
// never every slot for one user, the others in turn between the users,
// waiting capped per user and in all, and each user within a byte budget
// for what is in flight and what is kept, judged by the documents' content.
#include "service/admission.h"
#include "service/protocol.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

namespace kivo {
namespace {

constexpr std::uint64_t mb = 1024 * 1024;

TEST(Admission, AtMostTheCoresAtOnceAndTheRestInTheOrderTheyAsked) {
    Admission a({.at_once = 3, .user_bytes = 100 * mb});
    EXPECT_EQ(a.limits().user_at_once, 2);
    EXPECT_EQ(a.ask(1, 1000, mb).verdict, Admit::start);
    EXPECT_EQ(a.ask(2, 1001, mb).verdict, Admit::start);
    EXPECT_EQ(a.ask(3, 1002, mb).verdict, Admit::start);
    EXPECT_EQ(a.ask(4, 1003, mb).verdict, Admit::wait);
    EXPECT_EQ(a.ask(5, 1004, mb).verdict, Admit::wait);
    EXPECT_EQ(a.ask(6, 1005, mb).verdict, Admit::wait);
    EXPECT_EQ(a.running(), 3);
    // A waiting client that leaves frees no slot and is passed over.
    EXPECT_EQ(a.finished(5), std::vector<std::uint64_t>{});
    EXPECT_EQ(a.finished(2), std::vector<std::uint64_t>{4});
    EXPECT_EQ(a.finished(1), std::vector<std::uint64_t>{6});
    EXPECT_EQ(a.ask(7, 1000, mb).verdict, Admit::wait);
    EXPECT_EQ(a.finished(3), std::vector<std::uint64_t>{7});
    for (std::uint64_t t : {4, 6, 7}) EXPECT_EQ(a.finished(t), std::vector<std::uint64_t>{});
    EXPECT_EQ(a.finished(7), std::vector<std::uint64_t>{}) << "a ticket ends once";
    EXPECT_EQ(a.running(), 0);
    EXPECT_EQ(a.waiting(), 0u);
    EXPECT_EQ(a.ask(8, 1000, mb).verdict, Admit::start);
}

TEST(Admission, OneUsersFloodNeverHoldsEverySlotAndFreedSlotsGoRoundTheUsers) {
    // One core still makes two slots, one of them for anyone else.
    Admission a({.at_once = 1, .user_bytes = 100 * mb});
    EXPECT_EQ(a.limits().at_once, 2);
    EXPECT_EQ(a.limits().user_at_once, 1);
    EXPECT_EQ(a.ask(1, 1000, mb).verdict, Admit::start);
    for (std::uint64_t t = 2; t <= 5; ++t) EXPECT_EQ(a.ask(t, 1000, mb).verdict, Admit::wait) << t;
    EXPECT_EQ(a.running(1000), 1);
    EXPECT_EQ(a.ask(10, 1001, mb).verdict, Admit::start) << "another user's fax is not behind the flood";
    EXPECT_EQ(a.ask(11, 1001, mb).verdict, Admit::wait);
    EXPECT_EQ(a.ask(20, 1002, mb).verdict, Admit::wait);
    // The flood's slot frees: the turn goes to the users in the order they
    // came to wait, each at most their own cap.
    EXPECT_EQ(a.finished(1), std::vector<std::uint64_t>{2});
    EXPECT_EQ(a.finished(10), std::vector<std::uint64_t>{11});
    EXPECT_EQ(a.finished(2), std::vector<std::uint64_t>{20});
    EXPECT_EQ(a.finished(11), std::vector<std::uint64_t>{3});
    EXPECT_EQ(a.finished(20), std::vector<std::uint64_t>{}) << "the flood's user is at their cap";
    EXPECT_EQ(a.finished(3), std::vector<std::uint64_t>{4});
    EXPECT_EQ(a.running(), 1);
}

TEST(Admission, WaitingIsCappedPerUserAndInAll) {
    Admission a({.at_once = 2, .user_waiting = 2, .waiting = 3, .user_bytes = 100 * mb});
    EXPECT_EQ(a.ask(1, 1000, mb).verdict, Admit::start);
    EXPECT_EQ(a.ask(2, 1000, mb).verdict, Admit::wait);
    EXPECT_EQ(a.ask(3, 1000, mb).verdict, Admit::wait);
    const AdmitAnswer mine = a.ask(4, 1000, mb);
    EXPECT_EQ(mine.verdict, Admit::refused);
    EXPECT_EQ(mine.refusal, "you have 2 preparations waiting already; try again when one is done");
    EXPECT_EQ(a.held(1000), 3 * mb) << "a refused one holds nothing";
    EXPECT_EQ(a.ask(5, 1001, mb).verdict, Admit::start) << "a free slot is not judged by the waiting caps";
    EXPECT_EQ(a.ask(6, 1001, mb).verdict, Admit::wait);
    const AdmitAnswer all = a.ask(7, 1002, mb);
    EXPECT_EQ(all.verdict, Admit::refused);
    EXPECT_EQ(all.refusal, "kivod has too many preparations waiting; try again later");
    EXPECT_EQ(a.finished(3), std::vector<std::uint64_t>{});
    EXPECT_EQ(a.ask(7, 1002, mb).verdict, Admit::wait);
    for (std::uint64_t t : {1, 2, 5, 6, 7}) a.finished(t);
    EXPECT_EQ(a.running() + static_cast<int>(a.waiting()), 0);
}

TEST(Admission, EachUserWithinTheBudgetForWhatIsInFlightAndKept) {
    Admission a({.at_once = 2, .user_bytes = 10 * mb});
    EXPECT_EQ(a.ask(1, 1000, 6 * mb).verdict, Admit::start);
    EXPECT_EQ(a.ask(2, 1000, 4 * mb).verdict, Admit::wait) << "exactly the budget";
    const AdmitAnswer over = a.ask(3, 1000, 1);
    EXPECT_EQ(over.verdict, Admit::refused);
    EXPECT_EQ(over.refusal, "over your budget of 10 MB");
    EXPECT_EQ(a.ask(4, 1001, 10 * mb).verdict, Admit::start) << "another user has a budget of their own";
    EXPECT_EQ(a.ask(5, 1002, 10 * mb + 1).verdict, Admit::refused) << "larger than the whole budget";
    EXPECT_EQ(a.ask(6, 1002, UINT64_MAX).verdict, Admit::refused) << "no sum wraps";
    EXPECT_EQ(a.held(1000), 10 * mb);
    a.finished(1);
    EXPECT_EQ(a.held(1000), 4 * mb);
    // What the user keeps in the spool counts too, until it is released.
    a.keep(1000, 5 * mb);
    EXPECT_EQ(a.ask(7, 1000, 2 * mb).verdict, Admit::refused);
    a.release(1000, 5 * mb);
    EXPECT_EQ(a.ask(7, 1000, 2 * mb).verdict, Admit::wait);
    a.finished(2);
    a.finished(4);
    a.finished(7);
    EXPECT_EQ(a.held(1000), 0u);
    a.release(1000, mb);  // more released than held: nothing below zero
    EXPECT_EQ(a.held(1000), 0u);
}

std::string be32(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(Admission, AKeptSubmissionCostsItsDocumentsFramesNotItsSizeOnDisk) {
    const std::string request = frame(R"({"op":"send"})");
    const struct {
        const char* what;
        std::string frames;
        std::optional<std::uint64_t> bytes;
    } cases[] = {
        {"request and two documents", request + frame("abc") + frame(std::string(1000, 'x')), 1003},
        {"a request alone", request, 0},
        {"nothing", "", std::nullopt},
        {"a cut frame", request + frame("abc").substr(0, 5), std::nullopt},
        {"a cut length", request + "\0\0"s, std::nullopt},
        {"a frame past the largest", request + be32(max_frame_bytes + 1), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kept_submission_bytes(c.frames), c.bytes) << c.what;

    // A file of 99 documents of 64 MB each (a sparse file would hold them
    // in a few blocks) costs them all; only the heads are read.
    const std::uint64_t size = 4 + 13 + max_job_files * (4 + std::uint64_t{max_frame_bytes});
    int reads = 0;
    const auto heads = [&](std::uint64_t offset, std::uint32_t& length) {
        ++reads;
        length = offset == 0 ? 13 : static_cast<std::uint32_t>(max_frame_bytes);
        return true;
    };
    EXPECT_EQ(kept_submission_bytes(size, heads), max_job_files * std::uint64_t{max_frame_bytes});
    EXPECT_EQ(reads, 1 + max_job_files);
    EXPECT_EQ(kept_submission_bytes(size + 4 + max_frame_bytes, heads), std::nullopt) << "100 documents";
}

}  // namespace
}  // namespace kivo

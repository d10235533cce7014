// kivod's event loop and control socket on real descriptors: a handler
// that closes another descriptor of the same round, a client's frames in
// pieces and past the largest frame, and the cap of clients per user.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "service/control_socket.h"
#include "service/event_loop.h"
#include "service/messages.h"
#include "service/protocol.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

TEST(EventLoop, ADescriptorClosedByAnEarlierHandlerIsNotHandledInThatRound) {
    int a[2], b[2];
    ASSERT_EQ(pipe(a), 0);
    ASSERT_EQ(pipe(b), 0);
    ASSERT_LT(a[0], b[0]);  // the table runs in descriptor order
    ASSERT_EQ(write(a[1], "x", 1), 1);
    ASSERT_EQ(write(b[1], "x", 1), 1);
    EventLoop loop;
    const auto in = [] { return static_cast<short>(POLLIN); };
    bool old_handled = false, new_handled = false;
    int reused[2] = {-1, -1};
    loop.watch(b[0], in, [&](short) { old_handled = true; });
    loop.watch(a[0], in, [&](short) {
        // b's read end closed, and a new pipe likely under its number: the
        // ready event polled for the old one belongs to neither.
        loop.forget(b[0]);
        close(b[0]);
        ASSERT_EQ(pipe(reused), 0);
        loop.watch(reused[0], in, [&](short) { new_handled = true; });
    });
    ASSERT_TRUE(loop.run_once());
    EXPECT_FALSE(old_handled);
    EXPECT_FALSE(new_handled);
    for (int fd : {a[0], a[1], b[1], reused[0], reused[1]}) close(fd);
}

std::string text_of(const std::string& path) {
    const std::vector<std::uint8_t> bytes = test::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// A listening socket in a fresh folder, served by a ControlSocket whose
// frames are kept.
class ControlSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.path() + "control";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(listen_fd_, 0);
        ASSERT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listen_fd_, 128), 0);
        // A frame "docs N" is a submission's request: the N documents
        // after it go to a folder, charged against budget_.
        socket_ = std::make_unique<ControlSocket>(
            loop_, listen_fd_,
            [this](Client& c, std::string payload) {
                frames_.push_back(payload);
                if (payload.rfind("docs ", 0) != 0) return;
                c.documents = std::make_unique<DocumentSink>(
                    dir_.path() + "in" + std::to_string(frames_.size()), std::stoi(payload.substr(5)),
                    [this](std::uint64_t bytes, std::string& refusal) {
                        if (bytes > budget_ - held_) return refusal = "over your budget", false;
                        held_ += bytes;
                        return true;
                    },
                    [this](std::uint64_t bytes) { held_ -= bytes; });
            },
            [this](Client& c) {
                folders_.push_back(c.documents->take());
                c.documents.reset();
            });
    }
    void TearDown() override {
        socket_.reset();
        for (int fd : clients_) close(fd);
        close(listen_fd_);
    }

    int connect_client() {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        clients_.push_back(fd);
        return fd;
    }
    // Rounds of the loop until `done` (a few seconds at most).
    bool run_until(const std::function<bool()>& done) {
        for (int i = 0; i < 50 && !done(); ++i)
            if (!loop_.run_once()) return false;
        return done();
    }
    static bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
    static void send_all(int fd, const std::string& bytes) {
        ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    test::TempDir dir_;
    std::string path_;
    int listen_fd_ = -1;
    EventLoop loop_;
    std::unique_ptr<ControlSocket> socket_;
    std::vector<std::string> frames_;
    std::vector<std::string> folders_;  // of whole submissions
    std::uint64_t budget_ = 1u << 30, held_ = 0;
    std::vector<int> clients_;
};

// A submission's documents are written to disk as they come, in pieces
// larger and smaller than a read, and kivod holds no more than a piece of
// them; one past the user's budget is refused with "try again", and what
// was written of it is removed. A request frame is small: a long one is
// refused by its head.
TEST_F(ControlSocketTest, DocumentsGoToDiskAsTheyComeWithinTheBudget) {
    const std::string big(300000, 'b');
    const int fd = connect_client();
    const std::string all = frame("docs 3") + frame("one") + frame(big) + frame("") + frame("after");
    for (std::size_t at = 0; at < all.size(); at += 70000) {
        send_all(fd, all.substr(at, 70000));
        ASSERT_TRUE(loop_.run_once());
    }
    ASSERT_TRUE(run_until([&] { return frames_.size() == 2; }));
    ASSERT_EQ(folders_.size(), 1u);
    EXPECT_EQ(text_of(folders_[0] + "/d01"), "one");
    EXPECT_EQ(text_of(folders_[0] + "/d02"), big);
    EXPECT_EQ(text_of(folders_[0] + "/d03"), "");
    EXPECT_EQ(frames_[1], "after");
    EXPECT_EQ(held_, 0u) << "taken: the preparation charges the bytes from now on";

    budget_ = 100000;
    const int over = connect_client();
    // Refused by the second document's head: the rest of it is never read.
    send_all(over, frame("docs 2") + frame("small") + frame(big).substr(0, 50000));
    ASSERT_TRUE(run_until([&] { return readable(over); }));
    const std::optional<std::string> answer = read_frame(over);
    ASSERT_TRUE(answer);
    const AnswerStatus status = answer_status(nlohmann::json::parse(*answer));
    EXPECT_FALSE(status.ok);
    EXPECT_TRUE(status.again);
    EXPECT_NE(status.error.find("over your budget"), std::string::npos) << status.error;
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "in3")) << "what came of it is removed";
    EXPECT_EQ(held_, 0u);

    const int long_request = connect_client();
    send_all(long_request, std::string("\x00\x20\x00\x00", 4) + "{");
    ASSERT_TRUE(run_until([&] { return readable(long_request); }));
    const std::optional<std::string> refused = read_frame(long_request);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("too large"), std::string::npos) << *refused;
}

TEST_F(ControlSocketTest, FramesInPiecesArriveWholeAndOneTooLargeEndsTheClientWithAnError) {
    const int fd = connect_client();
    const std::string two = frame("first") + frame("second");
    send_all(fd, two.substr(0, 7));
    // The accept, then the first bytes: no frame is whole yet.
    ASSERT_TRUE(loop_.run_once());
    ASSERT_TRUE(loop_.run_once());
    EXPECT_TRUE(frames_.empty());
    send_all(fd, two.substr(7));
    ASSERT_TRUE(run_until([&] { return frames_.size() == 2; }));
    EXPECT_EQ(frames_, (std::vector<std::string>{"first", "second"}));

    // A length past the largest frame: an error answer, then the end.
    send_all(fd, std::string("\x7f\xff\xff\xff", 4) + "x");
    ASSERT_TRUE(run_until([&] { return readable(fd); }));
    const std::optional<std::string> answer = read_frame(fd);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer_status(nlohmann::json::parse(*answer)).ok);
    ASSERT_TRUE(run_until([&] { return readable(fd); }));
    EXPECT_FALSE(read_frame(fd));  // closed
    EXPECT_EQ(frames_.size(), 2u);
}

TEST_F(ControlSocketTest, OneUserHasAtMostSixtyFourClientsAndTheNextIsToldToTryLater) {
    for (int i = 0; i < 64; ++i) {
        connect_client();
        ASSERT_TRUE(loop_.run_once());
    }
    const int over = connect_client();
    ASSERT_TRUE(run_until([&] { return readable(over); }));
    const std::optional<std::string> answer = read_frame(over);
    ASSERT_TRUE(answer);
    const AnswerStatus status = answer_status(nlohmann::json::parse(*answer));
    EXPECT_FALSE(status.ok);
    EXPECT_TRUE(status.again);
    EXPECT_FALSE(read_frame(over));  // closed
    // Those taken before are still served.
    send_all(clients_.front(), frame("still here"));
    ASSERT_TRUE(run_until([&] { return frames_.size() == 1; }));
    EXPECT_EQ(frames_.front(), "still here");
}

}  // namespace
}  // namespace kivo

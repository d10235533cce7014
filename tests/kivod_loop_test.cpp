// kivod's event loop and control socket on real descriptors: a handler
// that closes another descriptor of the same round, a client's frames in
// pieces and past the largest frame, and the cap of clients per user.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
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
        socket_ = std::make_unique<ControlSocket>(loop_, listen_fd_,
                                                  [this](Client&, std::string payload) { frames_.push_back(payload); });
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
    std::vector<int> clients_;
};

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

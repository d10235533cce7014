// kivocfg's modem tests against the scripted modem under virtual time: the
// init-string test through each reply and failure, and the port search.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "settings/config.h"
#include "modem/modem.h"
#include "platform/console.h"
#include "setup/editor.h"
#include "setup/modem_check.h"
#include "support/scripted_modem.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

using test::ScriptedModem;
using Chunks = std::vector<ScriptedModem::Chunk>;

// The screen output of one test, and kivocfg's variant of the modem layer.
class SetupModem : public ::testing::Test {
protected:
    void SetUp() override { console_capture_output(&screen); }
    void TearDown() override { console_capture_output(nullptr); }

    std::string screen;
    ModemSession m{setup_modem_policy};
};

struct InitCase {
    const char* name;
    std::vector<std::pair<std::string, Chunks>> rules;
    const char* open_error;  // nullptr: the device opens
    bool taken;
    const char* sent;
    const char* shown;
};

TEST_F(SetupModem, InitStringIsTakenOnlyWhenTheModemSaysOk) {
    const Chunks echo_ok{{1, "ATZ0\r\r\nOK\r\n"}};
    const Chunks silent{};
    const InitCase cases[] = {
        {"OK to the string",
         {{"ATZ0", echo_ok}, {"AT&F&C1&D2", {{1, "AT&F&C1&D2\r\r\nOK\r\n"}}}},
         nullptr,
         true,
         "ATZ0\rAT&F&C1&D2\r",
         "Init String test successful."},
        {"ERROR to the string",
         {{"ATZ0", echo_ok}, {"AT+FCLASS=9", {{1, "AT+FCLASS=9\r\r\nERROR\r\n"}}}},
         nullptr,
         false,
         "ATZ0\rAT+FCLASS=9\r",
         "Init String invalid. Try AT&F&C1&D2"},
        {"no answer to the string",
         {{"ATZ0", echo_ok}, {"ATX", silent}},
         nullptr,
         false,
         "ATZ0\rATX\r",
         "Init String invalid. Try AT&F&C1&D2"},
        // The reset is tried twice, but its outcome does not stop the test.
        {"no answer to the reset, OK to the string",
         {{"ATZ0", silent}, {"ATZ0", silent}, {"ATE0", {{1, "ATE0\r\r\nOK\r\n"}}}},
         nullptr,
         true,
         "ATZ0\rATZ0\rATE0\r",
         "Init String test successful."},
        // Without an echo, the first OK is taken by the wait for the echo
        // of "ATZ0", so the reset is tried again. After the string, the wait
        // for the echo of "\r" ends at the O of OK; the wait for OK still
        // finds it because the reply ring keeps that O.
        {"a modem that does not echo",
         {{"ATZ0", {{1, "\r\nOK\r\n"}}}, {"ATE0", {{1, "\r\nOK\r\n"}}}},
         nullptr,
         true,
         "ATZ0\rATZ0\rATE0\r",
         "Init String test successful."},
        {"the port cannot be opened",
         {},
         "Cannot open the modem device /dev/ttyS1: Permission denied",
         false,
         "",
         "Cannot open the modem device /dev/ttyS1: Permission denied"},
    };
    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedModem modem;
        for (const auto& [command, chunks] : c.rules) modem.on(command, chunks);
        if (c.open_error != nullptr) modem.fail_open(c.open_error);
        screen.clear();
        FaxConfig cfg = config_defaults(setup_config);
        const std::string typed = c.rules.empty() ? "ATE0" : c.rules.back().first;
        EXPECT_EQ(setup::test_init_string(m, cfg, typed), c.taken);
        EXPECT_STREQ(cfg.init_string, c.taken ? typed.c_str() : "AT&FE1&C1&D2&K3");
        EXPECT_EQ(modem.sent(), c.sent);
        EXPECT_NE(screen.find(c.shown), std::string::npos) << screen;
    }
}

// Devices of the ports named in KIVO_COM1..8: plain files stand for the
// ports that exist, the others name nothing.
class PortDevices {
public:
    explicit PortDevices(std::initializer_list<int> existing) {
        for (int n = 1; n <= 8; ++n) {
            const std::string path = dir_.path() + "com" + std::to_string(n);
            for (int e : existing)
                if (e == n) std::ofstream(path) << "";
            setenv(("KIVO_COM" + std::to_string(n)).c_str(), path.c_str(), 1);
        }
    }
    ~PortDevices() {
        for (int n = 1; n <= 8; ++n) unsetenv(("KIVO_COM" + std::to_string(n)).c_str());
    }
    std::string device(int n) const { return dir_.path() + "com" + std::to_string(n); }

private:
    test::TempDir dir_;
};

TEST_F(SetupModem, SearchTriesExistingPortsInOrderUntilOneAnswers) {
    PortDevices ports({1, 2, 4, 7});
    ScriptedModem modem;
    // Port 4 is searched first and stays silent through both tries; port 2
    // answers.
    modem.on("ATZ0", Chunks{});
    modem.on("ATZ0", Chunks{});
    modem.on("ATZ0", Chunks{{1, "ATZ0\r\r\nOK\r\n"}});
    const setup::DetectedPort found = setup::detect_modem_port(m);
    EXPECT_EQ(found.port, 2);
    EXPECT_EQ(found.irq, 3);
    EXPECT_EQ(found.base, 0x2F8);
    EXPECT_EQ(found.device, ports.device(2));
    EXPECT_EQ(modem.opens(), 2);
    EXPECT_EQ(modem.sent(), "ATZ0\rATZ0\rATZ0\r");
    EXPECT_TRUE(found.open_failures.empty());
}

TEST_F(SetupModem, SearchReportsPortsThatCannotBeOpened) {
    PortDevices ports({3, 8});
    ScriptedModem modem;
    modem.fail_open("The modem device is in use by another program");
    const setup::DetectedPort found = setup::detect_modem_port(m);
    EXPECT_EQ(found.port, -1);
    EXPECT_EQ(found.open_failures, (std::vector<std::string>{"COM3: The modem device is in use by another program",
                                                             "COM8: The modem device is in use by another program"}));
    EXPECT_EQ(modem.sent(), "");
}

TEST_F(SetupModem, SearchWithoutAnyAnswerFindsNothing) {
    PortDevices ports({5, 6});
    ScriptedModem modem;
    const std::uint64_t start = modem.now();
    const setup::DetectedPort found = setup::detect_modem_port(m);
    EXPECT_EQ(found.port, -1);
    EXPECT_EQ(modem.opens(), 2);
    EXPECT_EQ(modem.sent(), "ATZ0\rATZ0\rATZ0\rATZ0\r");
    // Per port: lines low 0.3 s, 10 + 400 + 600 ticks of waiting, two echo
    // waits of 72 ticks and the 0.5 s pause before the second try.
    const std::uint64_t per_port = 44 + 10 + 72 + 400 + 73 + 72 + 600;
    EXPECT_GE(modem.now() - start, 2 * per_port);
    EXPECT_LE(modem.now() - start, 2 * per_port + 20);
}

}  // namespace
}  // namespace kivo

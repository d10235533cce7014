// A modem for tests: the test states what it answers to each command line
// and after how many ticks, can put bytes on the line at any tick (XON,
// XOFF, frames), lower CTS or stop taking bytes, and reads back every byte
// the program sent. While it lives, the serial driver talks to it and time
// is virtual: it advances only while the program waits, straight to the
// next scripted byte or the end of the wait.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace kivo::test {

class ScriptedModem {
public:
    struct Chunk {
        std::uint32_t delay;  // ticks after the previous chunk (the first: after the command's CR)
        std::string bytes;
    };

    ScriptedModem();
    ~ScriptedModem();
    ScriptedModem(const ScriptedModem&) = delete;
    ScriptedModem& operator=(const ScriptedModem&) = delete;

    // When the program sends `command` followed by CR, the chunks are put on
    // the line. Rules are used once each, first match first; "*" matches any
    // command line. A command without a rule gets no answer.
    void on(const std::string& command, std::vector<Chunk> chunks);
    void on(const std::string& command, const std::string& reply, std::uint32_t delay = 1) {
        on(command, std::vector<Chunk>{{delay, reply}});
    }

    // When the program sends `command` followed by CR, `action` runs (once):
    // a stop request or an unplugged device at a chosen point of a call.
    void at_command(const std::string& command, std::function<void()> action) {
        rules_.push_back(Rule{command, {}, false, std::move(action)});
    }

    // When the program ends a block of data (a frame, the training check, a
    // page) with DLE ETX, the chunks are put on the line: one rule per
    // block, in order of the calls. A doubled DLE is data, not an end.
    void on_data_end(std::vector<Chunk> chunks);
    void on_data_end(const std::string& reply, std::uint32_t delay = 1) {
        on_data_end(std::vector<Chunk>{{delay, reply}});
    }

    // Puts bytes on the line `delay` ticks from now.
    void send(const std::string& bytes, std::uint32_t delay = 0);

    void set_cts(bool high) { cts_ = high; }
    // false: the modem takes no bytes (a stuck transmitter).
    void set_accepting(bool accepting) { accepting_ = accepting; }
    // The device cannot be opened; `error` is the reason given. With
    // `times`, only the next that many opens fail: then it is back.
    void fail_open(const std::string& error, int times = -1) {
        open_error_ = error;
        open_failures_ = times;
    }
    // The device disappears (unplugged): reads and writes fail until it is
    // opened again.
    void unplug() { unplugged_ = true; }

    // Every byte the program sent since the start or the last take_sent.
    const std::string& sent() const { return sent_; }
    std::string take_sent();

    // What the driver did to the device.
    bool lines_on() const { return lines_on_; }
    bool device_flow_control() const { return device_flow_; }
    const std::string& device_name() const { return device_name_; }
    int opens() const { return opens_; }

    VirtualClock& clock() { return clock_; }
    std::uint64_t now() { return clock_.now(); }

private:
    friend class ScriptedTty;
    struct Rule {
        std::string command;
        std::vector<Chunk> chunks;
        bool used = false;
        std::function<void()> action;
    };
    struct Delivery {
        std::uint64_t tick;
        std::string bytes;
    };

    void received(std::uint8_t b);
    void play(const std::vector<Chunk>& chunks);
    std::uint64_t next_delivery() const;

    VirtualClock clock_;
    std::vector<Rule> rules_;
    std::vector<Delivery> deliveries_;  // in tick order
    std::string sent_;
    std::string line_;
    std::vector<Rule> data_end_rules_;
    bool after_dle_ = false;
    std::string open_error_;
    int open_failures_ = -1;  // opens still to fail; -1: every one
    std::string device_name_;
    bool cts_ = true;
    bool accepting_ = true;
    bool unplugged_ = false;
    bool lines_on_ = false;
    bool device_flow_ = false;
    int opens_ = 0;
};

}  // namespace kivo::test

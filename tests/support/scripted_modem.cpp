/*
 * Stands in for a serial modem. The constructor installs a tty factory and the virtual clock, and
 * each opened ScriptedTty works directly on the modem's state as a friend. Bytes the program
 * writes go to received, which records them; at CR or DLE ETX it plays the first unused matching
 * rule into deliveries_. deliveries_ is kept in tick order: reads return only the bytes whose tick
 * has come, and wait_input moves the clock to the next delivery or the deadline. The destructor
 * removes both hooks, and a ScriptedTty holds a reference to its modem, so it must not outlive it.
 */
#include "support/scripted_modem.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "modem/serial.h"
#include "platform/tty.h"

namespace kivo::test {

class ScriptedTty : public Tty {
public:
    explicit ScriptedTty(ScriptedModem& m) : m_(m) {}

    int read_some(std::uint8_t* buf, std::size_t max) override {
        if (m_.unplugged_) return -1;
        std::size_t n = 0;
        // Copies across deliveries until buf is full or the next delivery is still in the future;
        // the rest of a partly taken delivery stays at the front. For example, with max 4 and
        // "OK\r\n" then "AB" due, it returns 4 and "AB" waits.
        while (n < max && !m_.deliveries_.empty() && m_.deliveries_.front().tick <= m_.clock_.now()) {
            std::string& bytes = m_.deliveries_.front().bytes;
            const std::size_t take = std::min(max - n, bytes.size());
            std::copy_n(bytes.begin(), take, buf + n);
            n += take;
            bytes.erase(0, take);
            if (bytes.empty()) m_.deliveries_.erase(m_.deliveries_.begin());
        }
        return static_cast<int>(n);
    }

    int write_some(const std::uint8_t* buf, std::size_t len) override {
        if (m_.unplugged_) return -1;
        // A modem that is not accepting reports zero bytes written, not an error, so the driver
        // sees no progress.
        if (!m_.accepting_) return 0;
        for (std::size_t i = 0; i < len; ++i) m_.received(buf[i]);
        return static_cast<int>(len);
    }

    int output_queued() override { return 0; }
    void set_modem_lines(bool on) override { m_.lines_on_ = on; }
    bool cts() override { return m_.cts_; }
    void set_flow_control(bool on, bool) override { m_.device_flow_ = on; }

    void wait_input(std::uint64_t until) override {
        // An unplugged device reports its hang-up at once, as a tty does.
        if (m_.unplugged_) return;
        // Sleeps to the earlier of the deadline and the next delivery. The max with now keeps a
        // past deadline or an overdue delivery from moving the clock back.
        m_.clock_.sleep_until(std::max(m_.clock_.now(), std::min(until, m_.next_delivery())));
    }

    // Byte by byte, as a UART takes them: every offer is checked.
    int send_window() override { return 1; }

private:
    ScriptedModem& m_;
};

ScriptedModem::ScriptedModem() {
    clock_use(&clock_);
    tty_use([this](const std::string& device, std::string& error) -> std::unique_ptr<Tty> {
        device_name_ = device;
        // An empty error means opens succeed. open_failures_ of -1 fails every open, a positive
        // count fails that many opens, and 0 lets opens succeed.
        if (!open_error_.empty() && open_failures_ != 0) {
            if (open_failures_ > 0) --open_failures_;
            error = open_error_;
            return nullptr;
        }
        ++opens_;
        unplugged_ = false;  // opened again: plugged in again
        lines_on_ = true;
        // What reached the device while it was closed is gone, as the real
        // device's queues are flushed at open.
        std::erase_if(deliveries_, [this](const Delivery& d) { return d.tick <= clock_.now(); });
        return std::make_unique<ScriptedTty>(*this);
    });
}

ScriptedModem::~ScriptedModem() {
    tty_use(nullptr);
    clock_use(nullptr);
}

void ScriptedModem::on(const std::string& command, std::vector<Chunk> chunks) {
    rules_.push_back(Rule{command, std::move(chunks), false, {}});
}

void ScriptedModem::on_data_end(std::vector<Chunk> chunks) {
    data_end_rules_.push_back(Rule{"", std::move(chunks), false, {}});
}

void ScriptedModem::play(const std::vector<Chunk>& chunks) {
    // Delays add up: chunks {1,"A"},{5,"B"} are delivered at now+1 and now+6.
    std::uint32_t delay = 0;
    for (const Chunk& c : chunks) {
        delay += c.delay;
        send(c.bytes, delay);
    }
}

void ScriptedModem::send(const std::string& bytes, std::uint32_t delay) {
    const std::uint64_t tick = clock_.now() + delay;
    // upper_bound places a delivery after others with the same tick, so bytes sent for one tick
    // keep their order.
    auto at = std::upper_bound(deliveries_.begin(), deliveries_.end(), tick,
                               [](std::uint64_t t, const Delivery& d) { return t < d.tick; });
    deliveries_.insert(at, Delivery{tick, bytes});
}

std::string ScriptedModem::take_sent() {
    std::string out;
    out.swap(sent_);
    return out;
}

void ScriptedModem::received(std::uint8_t b) {
    sent_.push_back(static_cast<char>(b));
    const bool data_end = after_dle_ && b == 0x03;
    // A DLE right after a DLE clears the flag, so a doubled DLE is data. With 10 10 03, the second
    // 0x10 resets after_dle_ and the 03 ends nothing.
    after_dle_ = !after_dle_ && b == 0x10;
    if (data_end) {
        line_.clear();  // the block's bytes are no command
        for (Rule& rule : data_end_rules_) {
            if (rule.used) continue;
            rule.used = true;
            play(rule.chunks);
            break;
        }
        return;
    }
    if (b != '\r') {
        // Like a modem's command parser, control characters (a CAN that
        // ended a frame receive, a line feed) are no part of a command.
        if (b >= 0x20) line_.push_back(static_cast<char>(b));
        return;
    }
    const std::string command = line_;
    line_.clear();
    for (Rule& rule : rules_) {
        // "*" matches any command line, even an empty one. The chunks are scheduled before the
        // action runs, so an action such as unplug comes after the reply is queued.
        if (rule.used || (rule.command != "*" && rule.command != command)) continue;
        rule.used = true;
        play(rule.chunks);
        if (rule.action) rule.action();
        return;
    }
}

std::uint64_t ScriptedModem::next_delivery() const {
    // Returns the maximum when nothing is queued, so the min in wait_input picks the deadline.
    return deliveries_.empty() ? std::numeric_limits<std::uint64_t>::max() : deliveries_.front().tick;
}

}  // namespace kivo::test

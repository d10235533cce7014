// The master side of a pseudo-terminal standing in for a modem's serial port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kivo::line {

// What happened on the port since the last look.
enum class PortEvent { none, opened, closed, dtr_dropped };

class PtyPort {
public:
    PtyPort() = default;
    PtyPort(const PtyPort&) = delete;
    PtyPort& operator=(const PtyPort&) = delete;
    ~PtyPort();

    // Creates the pseudo-terminal; false with a message on failure.
    bool open(std::string& error);
    const std::string& slave_path() const { return slave_path_; }

    // Links path to the slave device. An existing symbolic link (left by an
    // earlier run) is replaced; any other existing file is refused.
    bool link(const std::string& path, std::string& error);
    // Removes the link, unless someone else replaced it meanwhile.
    void unlink_link();

    // Looks at the port once per audio block: whether a program has the
    // slave open, and whether it dropped DTR by setting speed 0.
    PortEvent check();
    bool program_present() const { return present_; }
    // Whether the program had written something not yet read at the last
    // check(), so that a caller on a tick can leave an empty port unread.
    bool input_waiting() const { return input_waiting_; }

    // Whether the program set IXON: then the kernel's terminal layer stops
    // its output on XOFF, and the program never sees the byte.
    bool kernel_handles_xoff() const;

    // Reads what the program wrote; 0 when nothing is waiting.
    std::size_t read(uint8_t* buffer, std::size_t size);
    // Queues bytes for the program; they are discarded while no program has
    // the port open, as a modem's output is lost with nobody listening.
    void write(const uint8_t* data, std::size_t size);
    // Hands queued bytes to the kernel without blocking.
    void flush();

private:
    void force_raw();

    int master_ = -1;
    std::string slave_path_;
    std::string link_path_;
    bool present_ = false;
    bool speed_zero_ = false;
    bool input_waiting_ = false;
    std::vector<uint8_t> pending_;
};

}  // namespace kivo::line

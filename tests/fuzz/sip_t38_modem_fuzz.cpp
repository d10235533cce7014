// Any bytes as T.38 packets from a far end into the Class 1 modem of a SIP
// channel in T.38 mode, fresh for each input: whatever fields, frames and
// lengths they hold, the modem takes them without reading or writing out
// of bounds (the sanitizers tell). Each record is either a raw packet (a
// byte 0x80 + length, then the packet) or one field made into a well-formed
// packet by the engine's encoder (a byte: the field type; a byte: the data
// type, V.21 or a fast modem; a byte: the length; the field's data), so
// that the fuzzer reaches whole frames of any length.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <spandsp.h>

#include "line/class1_modem.h"
#include "line/pty_port.h"
#include "tests/fuzz/fuzz_check.h"

namespace kivo {
namespace {

struct NoExchange : line::CallControl {
    void dial(line::Class1Modem&, const std::string&) override {}
    void answer(line::Class1Modem&) override {}
    void hang_up(line::Class1Modem&) override {}
};

struct NoLink : line::T38Link {
    void send_ifp(const uint8_t*, std::size_t, int) override {}
};

struct Modem {
    line::PtyPort port;
    NoExchange calls;
    NoLink link;
    std::unique_ptr<line::Class1Modem> modem;
    t38_core_state_t* encoder = t38_core_init(nullptr, nullptr, nullptr, nullptr, nullptr, keep, this);
    std::vector<uint8_t> packet;
    static int keep(t38_core_state_t*, void* user, const uint8_t* p, int size, int) {
        static_cast<Modem*>(user)->packet.assign(p, p + size);
        return 0;
    }
    Modem() {
        std::string error;
        check(port.open(error), "a pseudo-terminal opens");
        modem = std::make_unique<line::Class1Modem>("F", port, calls);
        modem->set_t38_link(&link);
    }
};

}  // namespace
}  // namespace kivo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static kivo::Modem m;
    m.modem->reset();
    m.modem->use_t38(true);
    uint16_t seq = 0;
    std::size_t pos = 0;
    while (pos < size) {
        const uint8_t kind = data[pos++];
        if (kind & 0x80) {
            const std::size_t n = std::min<std::size_t>(kind & 0x7f, size - pos);
            m.modem->t38_receive(data + pos, n, seq++);
            pos += n;
        } else {
            if (size - pos < 2) break;
            const int data_type = data[pos++] & 1 ? T38_DATA_V17_14400 : T38_DATA_V21;
            const std::size_t length = data[pos++];
            const std::size_t n = std::min(length, size - pos);
            m.packet.clear();
            t38_core_send_data(m.encoder, data_type, kind % (T38_FIELD_T4_NON_ECM_SIG_END + 1), data + pos,
                               static_cast<int>(n), T38_PACKET_CATEGORY_CONTROL_DATA);
            if (!m.packet.empty()) m.modem->t38_receive(m.packet.data(), m.packet.size(), seq++);
            pos += n;
        }
        m.modem->t38_elapsed(160);
    }
    return 0;
}

// Any bytes as a kept submission's frames: the cost is either refused or
// no more than the bytes hold, and never more than the documents could
// be. The same bytes as a run of asks and ends against an Admission: no
// more run than it allows in all and per user, no user holds more than
// the budget through asks or waits past the waiting caps, no slot stays
// free while a user under their cap waits, and once every ticket has
// ended nothing is held or waiting.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>

#include "service/admission.h"
#include "service/protocol.h"
#include "tests/fuzz/fuzz_check.h"

namespace kivo {
namespace {

void check_frames(std::string_view bytes) {
    const std::optional<std::uint64_t> cost = kept_submission_bytes(bytes);
    if (!cost) return;
    check(*cost + 4 <= bytes.size(), "a cost within the bytes (a request frame is at least 4)");
    check(*cost <= max_job_files * std::uint64_t{max_frame_bytes}, "no more than the documents could be");
}

void check_admission(std::string_view bytes) {
    constexpr int at_once = 3;
    constexpr std::uint64_t budget = 1000;
    Admission a({.at_once = at_once, .user_waiting = 3, .waiting = 7, .user_bytes = budget});
    std::set<std::uint64_t> live;
    for (std::size_t i = 0; i + 3 <= bytes.size(); i += 3) {
        const auto op = static_cast<unsigned char>(bytes[i]);
        const std::uint64_t ticket = static_cast<unsigned char>(bytes[i + 1]) % 16;
        const std::uint32_t user = op % 4;
        const std::uint64_t size = static_cast<unsigned char>(bytes[i + 2]) * 8u;
        if (op & 0x80) {
            const Admit v = a.ask(ticket, user, size).verdict;
            check(v == Admit::refused || live.insert(ticket).second, "a ticket admitted twice");
        } else {
            a.finished(ticket);
            live.erase(ticket);
        }
        check(a.running() <= at_once, "no more running than allowed");
        check(a.waiting() <= 7, "no more waiting than allowed");
        for (std::uint32_t u = 0; u < 4; ++u) {
            check(a.held(u) <= budget, "no user past the budget");
            check(a.running(u) <= at_once - 1, "one user never holds every slot");
            check(a.waiting(u) <= 3, "no user waits past their cap");
            check(a.waiting(u) == 0 || a.running(u) == at_once - 1 || a.running() == at_once,
                  "none waits while a slot is free and their user under the cap");
        }
        check(static_cast<std::size_t>(a.running()) + a.waiting() == live.size(), "every live ticket runs or waits");
    }
    for (const std::uint64_t t : std::set<std::uint64_t>(live)) a.finished(t);
    check(a.running() == 0 && a.waiting() == 0, "all ended");
    for (std::uint32_t u = 0; u < 4; ++u) check(a.held(u) == 0, "nothing held once all ended");
}

}  // namespace
}  // namespace kivo

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    kivo::check_frames(bytes);
    kivo::check_admission(bytes);
    return 0;
}

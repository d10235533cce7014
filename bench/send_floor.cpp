// The fastest a sender can fax given pages over kivoline's line: two fax
// engine terminals joined back to back (no modems, no serial port, no
// program in between), with the line's one-way delay, in 20 ms blocks of
// audio counted instead of waited for. Prints the call's length from the
// answer to the end of the call, in seconds; kivoline's answer delay is
// added by the caller. CODING is how the pages go: mh (the default), mr,
// or t6 (with error correction, as T.6 only goes). NOISE_DBM0 adds white
// noise at that level to each direction where it carries a signal, as
// kivoline's --noise does, drawn from SEED (kivoline's --seed).
//
//   send_floor PAGES.tif RECEIVED.tif [DELAY_MS [CODING [NOISE_DBM0 [SEED]]]]
#include <spandsp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace {

constexpr int block = 160;  // 20 ms at 8000 samples/s

struct End {
    fax_state_t* fax = nullptr;
    bool done = false;
};

void phase_e(t30_state_t*, void* user, int) { static_cast<End*>(user)->done = true; }

// How the pages go between the two ends.
enum class Coding { mh, mr, t6 };

void set_up(End& end, bool caller, const char* file, const char* ident, Coding coding) {
    end.fax = fax_init(nullptr, caller);
    t30_state_t* t30 = fax_get_t30_state(end.fax);
    fax_set_transmit_on_idle(end.fax, 1);
    t30_set_tx_ident(t30, ident);
    t30_set_ecm_capability(t30, coding == Coding::t6 ? 1 : 0);
    t30_set_supported_modems(t30, T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17);
    t30_set_supported_compressions(t30, T30_SUPPORT_T4_1D_COMPRESSION |
                                            (coding == Coding::mr ? T30_SUPPORT_T4_2D_COMPRESSION : 0) |
                                            (coding == Coding::t6 ? T30_SUPPORT_T6_COMPRESSION : 0));
    if (caller)
        t30_set_tx_file(t30, file, -1, -1);
    else
        t30_set_rx_file(t30, file, -1);
    t30_set_phase_e_handler(t30, phase_e, &end);
}

// Samples of a silent direction stay within this; noise joins only a
// block that carries a signal (kivoline's rule).
constexpr int silence_peak = 16;

// Audio from one end to the other, `delay` samples late, with noise where
// it carries a signal when `noise` is given.
struct Wire {
    std::deque<int16_t> samples;
    awgn_state_t* noise = nullptr;
    explicit Wire(int delay) : samples(static_cast<std::size_t>(delay), 0) {}
    void pass(fax_state_t* from, fax_state_t* to) {
        int16_t amp[block];
        const int n = fax_tx(from, amp, block);
        for (int i = std::max(n, 0); i < block; ++i) amp[i] = 0;
        samples.insert(samples.end(), amp, amp + block);
        for (int i = 0; i < block; ++i) {
            amp[i] = samples.front();
            samples.pop_front();
        }
        if (noise != nullptr && std::any_of(amp, amp + block, [](int16_t s) { return std::abs(s) > silence_peak; }))
            for (int i = 0; i < block; ++i)
                amp[i] = static_cast<int16_t>(std::clamp(amp[i] + awgn(noise), -32768, 32767));
        fax_rx(to, amp, block);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: send_floor PAGES.tif RECEIVED.tif [DELAY_MS [mh|mr|t6 [NOISE_DBM0 [SEED]]]]\n");
        return 2;
    }
    const int delay = (argc > 3 ? std::atoi(argv[3]) : 40) * 8;
    const char* name = argc > 4 ? argv[4] : "mh";
    const Coding coding = std::strcmp(name, "t6") == 0   ? Coding::t6
                          : std::strcmp(name, "mr") == 0 ? Coding::mr
                                                         : Coding::mh;
    End sender, receiver;
    set_up(sender, true, argv[1], "FLOOR", coding);
    set_up(receiver, false, argv[2], "FAR", coding);
    Wire forth(delay), back(delay);
    if (argc > 5) {
        const float level = static_cast<float>(std::atof(argv[5]));
        const int seed = argc > 6 ? std::atoi(argv[6]) : 0;
        forth.noise = awgn_init_dbm0(nullptr, 1234567 + seed, level);
        back.noise = awgn_init_dbm0(nullptr, 7654321 + seed, level);
    }
    long blocks = 0;
    // An hour of audio at most.
    while (!(sender.done && receiver.done) && blocks < 180000) {
        forth.pass(sender.fax, receiver.fax);
        back.pass(receiver.fax, sender.fax);
        ++blocks;
    }
    t30_stats_t stats{};
    t30_get_transfer_statistics(fax_get_t30_state(receiver.fax), &stats);
    std::printf("%.2f s, %d pages at %d bit/s\n", blocks * 0.02, stats.pages_rx, stats.bit_rate);
    fax_free(sender.fax);
    fax_free(receiver.fax);
    if (forth.noise != nullptr) awgn_free(forth.noise);
    if (back.noise != nullptr) awgn_free(back.noise);
    return sender.done && receiver.done ? 0 : 1;
}

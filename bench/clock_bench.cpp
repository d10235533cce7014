// What waiting costs in real time: a one-second delay, and a one-second
// wait for a modem reply over a pseudo-terminal that stays silent. Both
// must sleep, not spin: the figure to watch is the CPU time per second of
// waiting (cpu_ms_per_s), against about 1000 for a busy loop.
#include <benchmark/benchmark.h>
#include <pty.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include "modem/modem.h"
#include "modem/serial.h"
#include "modem/timer.h"
#include "platform/clock.h"

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_Delay1s(benchmark::State& state) {
    double cpu = 0;
    kivo::SerialPort port;  // no device: the delay only sleeps
    for (auto _ : state) {
        const double before = cpu_seconds();
        kivo::delay_10ms(port, 100);
        cpu += cpu_seconds() - before;
    }
    state.counters["cpu_ms_per_s"] = 1000.0 * cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Delay1s)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SilentModemWait1s(benchmark::State& state) {
    int master = -1;
    int slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    setenv("KIVO_COM2", name, 1);
    // While dialling, kivosend looks at the keyboard for Escape every 55 ms.
    kivo::ModemSession m(kivo::send_modem_policy);
    m.abort_enabled = state.range(0) != 0;
    kivo::serial_select_port(m.port, 2, 3, 6);
    kivo::serial_open(m.port);
    double cpu = 0;
    for (auto _ : state) {
        const double before = cpu_seconds();
        kivo::modem_wait_reply(m, 2, "OK", kivo::ticks_in(std::chrono::seconds(1)).count());
        cpu += cpu_seconds() - before;
    }
    state.counters["cpu_ms_per_s"] = 1000.0 * cpu / static_cast<double>(state.iterations());
    kivo::serial_close(m.port);
    close(slave);
    close(master);
}
BENCHMARK(BM_SilentModemWait1s)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

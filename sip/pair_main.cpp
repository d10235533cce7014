// kivosip-pair: two channels of the SIP line joined back to back with no
// SIP, their media over UDP on loopback with a set share of datagrams
// lost, one at a time or in bursts. A program dialling on channel A rings
// channel B; for testing the channels with fax programs on both ports.
// With --pairs, several such pairs run on the one tick.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include "line/log.h"
#include "line/pacer.h"
#include "sip/channel.h"

namespace kivo::sip {
namespace {

volatile std::sig_atomic_t stop_signal = 0;
void on_signal(int signal) { stop_signal = signal; }

struct Options {
    Media media = Media::t38;
    double loss = 0;  // share of losses, each direction
    int burst = 1;    // datagrams dropped in a row at each loss
    unsigned seed = 1;
    int pairs = 1;
    std::string link_a, link_b;
    ChannelSettings settings;
    int verbosity = line::log_call;
};

// One end's UDP socket, sending to the other end's and dropping a share of
// what it sends. Audio frames go with a two-byte number before them.
class LossyUdp : public MediaOut {
public:
    LossyUdp(double loss, int burst, unsigned seed) : loss_(loss), burst_(burst), random_(seed) {}
    ~LossyUdp() override {
        if (fd_ >= 0) ::close(fd_);
    }
    bool open(std::string& error) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &n) != 0) {
            error = std::string("cannot open a UDP socket: ") + std::strerror(errno);
            return false;
        }
        return true;
    }
    void send_to(const LossyUdp& other) { peer_ = other.address_; }
    int fd() const { return fd_; }

    void send_audio(const uint8_t* frame, std::size_t size) override {
        uint8_t datagram[2 + audio_frame_bytes];
        if (size > audio_frame_bytes) return;
        datagram[0] = static_cast<uint8_t>(audio_seq_ >> 8);
        datagram[1] = static_cast<uint8_t>(audio_seq_ & 0xff);
        ++audio_seq_;
        std::memcpy(datagram + 2, frame, size);
        send(datagram, 2 + size);
    }
    void send_udptl(const uint8_t* datagram, std::size_t size) override { send(datagram, size); }

    long sent = 0, dropped = 0;

private:
    void send(const uint8_t* data, std::size_t size) {
        ++sent;
        if (dropping_ == 0 && std::uniform_real_distribution<double>(0, 1)(random_) < loss_) dropping_ = burst_;
        if (dropping_ > 0) {
            --dropping_;
            ++dropped;
            return;
        }
        ::sendto(fd_, data, size, 0, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_);
    }

    int fd_ = -1;
    sockaddr_in address_{};
    sockaddr_in peer_{};
    double loss_;
    int burst_;
    int dropping_ = 0;  // still to drop of the current burst
    std::mt19937 random_;
    uint16_t audio_seq_ = 0;
};

// The exchange between the two channels: A's dial rings B every few
// seconds until B answers (or A gives up); a hang-up on either side drops
// the other's line, as a BYE does. Requests made from inside a modem are
// carried out at the next tick.
class BackToBack : public line::CallControl {
public:
    void attach(Channel* a, Channel* b) { ends_[0] = a, ends_[1] = b; }
    void dial(line::Class1Modem& modem, const std::string& number) override {
        line::log_line(line::log_call, "%s: dialling \"%s\"", modem.name().c_str(), line::printable(number).c_str());
        dial_ = &modem;
    }
    void answer(line::Class1Modem& modem) override { answer_ = &modem; }
    void hang_up(line::Class1Modem& modem) override { hang_up_[index(modem)] = true; }

    void step(Media media) {
        ++tick_;
        for (int i = 0; i < 2; ++i)
            if (hang_up_[i]) take_hang_up(i);
        if (answer_ != nullptr) take_answer(media);
        if (dial_ != nullptr && dial_ == &ends_[0]->modem()) take_dial(media);
        dial_ = nullptr;
        if (state_ == State::ringing && tick_ >= next_ring_) {
            ends_[1]->modem().ring();
            next_ring_ = tick_ + ring_every;
        }
        if (state_ == State::answering && tick_ >= give_up_) {
            line::log_line(line::log_call, "B: no call came while answering");
            state_ = State::idle;
            ends_[1]->modem().no_carrier();
        }
    }

private:
    static constexpr int ring_every = 250;  // ticks: 5 s
    // answering: B answered with no call ringing; a call A places within
    // B's wait for carrier connects at once, as with a modem left off hook.
    enum class State { idle, ringing, answering, connected };
    int index(line::Class1Modem& modem) const { return &modem == &ends_[0]->modem() ? 0 : 1; }

    void take_dial(Media media) {
        if (state_ == State::answering) {
            connect(media);
        } else if (state_ == State::idle) {
            state_ = State::ringing;
            next_ring_ = tick_;
        }
    }

    void take_answer(Media media) {
        line::Class1Modem* who = answer_;
        answer_ = nullptr;
        if (who != &ends_[1]->modem()) {
            who->no_carrier();
        } else if (state_ == State::ringing) {
            connect(media);
        } else if (state_ == State::idle) {
            state_ = State::answering;
            int wait = who->carrier_wait_seconds();
            give_up_ = tick_ + (wait > 0 ? wait : 60) * 1000 / line::block_ms;
        }
    }

    void connect(Media media) {
        state_ = State::connected;
        line::log_line(line::log_call, "line: A and B connected");
        // The media first: the modems start the call on the line side set.
        for (Channel* c : ends_) c->set_media(media);
        ends_[1]->modem().answered();
        ends_[0]->modem().connected();
    }

    // A modem on hook hanging up changes nothing (B reset while it rings);
    // the caller ends its call attempt, B its wait, either end the call.
    void take_hang_up(int i) {
        hang_up_[i] = false;
        bool ends = state_ == State::connected || (state_ == State::ringing && i == 0) ||
                    (state_ == State::answering && i == 1);
        if (!ends) return;
        line::log_line(line::log_call, "%s: hung up", ends_[i]->name().c_str());
        if (state_ == State::connected) ends_[1 - i]->modem().line_dropped();
        state_ = State::idle;
        for (Channel* c : ends_) c->set_media(Media::none);
    }

    Channel* ends_[2] = {nullptr, nullptr};
    State state_ = State::idle;
    line::Class1Modem* dial_ = nullptr;
    line::Class1Modem* answer_ = nullptr;
    bool hang_up_[2] = {false, false};
    long tick_ = 0;
    long next_ring_ = 0;
    long give_up_ = 0;
};

// The datagrams waiting on a channel's socket, to the channel. Bounded per
// tick so that a flood cannot keep the loop from its other work.
void take_datagrams(LossyUdp& udp, Channel& channel) {
    uint8_t buffer[2048];
    for (int i = 0; i < 256; ++i) {
        ssize_t n = ::recv(udp.fd(), buffer, sizeof buffer, 0);
        if (n < 0) return;
        std::size_t size = static_cast<std::size_t>(n);
        if (channel.media() == Media::audio && size >= 2)
            channel.audio_in(static_cast<uint16_t>((buffer[0] << 8) | buffer[1]), buffer + 2, size - 2);
        else if (channel.media() == Media::t38)
            channel.udptl_in(buffer, size);
    }
}

const char usage[] =
    "usage: kivosip-pair [--g711|--t38] [--loss PERCENT [--burst N]] [--seed N]\n"
    "                    [--playout MS] [--redundancy N] [--pairs N] [-v] --link-a PATH --link-b PATH\n";

bool number(const char* text, double low, double high, double& value) {
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= low && v <= high)) return false;
    value = v;
    return true;
}

template <typename Whole>
bool whole(const char* text, long low, long high, Whole& value) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < low || v > high) return false;
    value = static_cast<Whole>(v);
    return true;
}

int parse(int argc, char** argv, Options& o) {
    static const option longs[] = {
        {"g711", no_argument, nullptr, 'g'},          {"t38", no_argument, nullptr, 't'},
        {"loss", required_argument, nullptr, 'l'},    {"seed", required_argument, nullptr, 's'},
        {"burst", required_argument, nullptr, 'u'},   {"pairs", required_argument, nullptr, 'n'},
        {"playout", required_argument, nullptr, 'p'}, {"redundancy", required_argument, nullptr, 'r'},
        {"link-a", required_argument, nullptr, 'a'},  {"link-b", required_argument, nullptr, 'b'},
        {"verbose", no_argument, nullptr, 'v'},       {nullptr, 0, nullptr, 0}};
    int c;
    int index = 0;
    while ((c = getopt_long(argc, argv, "v", longs, &index)) != -1) {
        bool ok = true;
        switch (c) {
        case 'g': o.media = Media::audio; break;
        case 't': o.media = Media::t38; break;
        case 'l': ok = number(optarg, 0, 100, o.loss); break;
        case 'u': ok = whole(optarg, 1, 1000, o.burst); break;
        case 'n': ok = whole(optarg, 1, 100, o.pairs); break;
        case 's': ok = whole(optarg, 0, 1 << 30, o.seed); break;
        case 'p': ok = whole(optarg, 0, 1000, o.settings.playout_ms); break;
        case 'r': ok = whole(optarg, 0, 16, o.settings.redundancy); break;
        case 'a': o.link_a = optarg; break;
        case 'b': o.link_b = optarg; break;
        case 'v': ++o.verbosity; break;
        default: std::fputs(usage, stderr); return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "kivosip-pair: %s is no number in the range for --%s\n",
                         line::printable(optarg).c_str(), longs[index].name);
            return 2;
        }
    }
    o.loss /= 100;
    if (optind != argc || o.link_a.empty() || o.link_b.empty()) {
        std::fputs(usage, stderr);
        return 2;
    }
    return 0;
}

void report(Channel& c, const LossyUdp& udp) {
    Channel::Counts n = c.counts();
    line::log_line(line::log_error,
                   "%s: sent %ld datagrams (%ld dropped); audio: %ld frames lost, %ld refused; T.38: %ld datagrams, "
                   "%ld refused, %ld packets recovered, %ld never received",
                   c.name().c_str(), udp.sent, udp.dropped, n.audio_lost, n.audio_refused, n.udptl.datagrams,
                   n.udptl.refused, n.udptl.recovered, n.udptl.skipped);
}

// Two channels back to back with their sockets and their exchange.
struct Pair {
    LossyUdp udp_a, udp_b;
    BackToBack calls;
    Channel a, b;
    Pair(const Options& o, unsigned seed, const std::string& index)
        : udp_a(o.loss, o.burst, seed),
          udp_b(o.loss, o.burst, seed + 1),
          a("A" + index, calls, udp_a, o.settings),
          b("B" + index, calls, udp_b, o.settings) {}

    bool open(const std::string& link_a, const std::string& link_b, std::string& error) {
        if (!udp_a.open(error) || !udp_b.open(error) || !a.open(link_a, error) || !b.open(link_b, error)) return false;
        udp_a.send_to(udp_b);
        udp_b.send_to(udp_a);
        calls.attach(&a, &b);
        return true;
    }
    void tick(Media media) {
        take_datagrams(udp_a, a);
        take_datagrams(udp_b, b);
        a.tick();
        b.tick();
        calls.step(media);
    }
    bool anybody() { return a.port().program_present() || b.port().program_present(); }
};

int run(const Options& o) {
    std::string error;
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < o.pairs; ++i) {
        // With several pairs the links are numbered: PATH0, PATH1 ...
        const std::string index = o.pairs > 1 ? std::to_string(i) : "";
        pairs.push_back(std::make_unique<Pair>(o, o.seed + 2 * static_cast<unsigned>(i), index));
        if (!pairs.back()->open(o.link_a + index, o.link_b + index, error)) {
            line::log_line(line::log_error, "%s", error.c_str());
            return 2;
        }
        std::printf("channel A%s: %s\nchannel B%s: %s\n", index.c_str(), (o.link_a + index).c_str(), index.c_str(),
                    (o.link_b + index).c_str());
    }
    std::fflush(stdout);
    // All channels on one tick, as the SIP line runs them.
    line::Pacer pacer;
    bool ever = false;
    while (!stop_signal) {
        bool present = false;
        for (auto& p : pairs) {
            p->tick(o.media);
            present = present || p->anybody();
        }
        ever = ever || present;
        // Done once the programs came and all have gone.
        if (ever && !present) break;
        pacer.wait(stop_signal);
    }
    for (auto& p : pairs) {
        report(p->a, p->udp_a);
        report(p->b, p->udp_b);
    }
    return 0;
}

}  // namespace
}  // namespace kivo::sip

int main(int argc, char** argv) {
    kivo::sip::Options o;
    if (int status = kivo::sip::parse(argc, argv, o); status != 0) return status;
    kivo::line::set_verbosity(o.verbosity);
    struct sigaction action {};
    action.sa_handler = kivo::sip::on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return kivo::sip::run(o);
}

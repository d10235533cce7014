#include "sippeer/media_path.h"

#include <spandsp.h>
#include <sys/socket.h>

#include <cstring>
#include <random>

#include "sippeer/peer_options.h"
#include "sippeer/rtp_payload.h"

// libre last: its macros upset the standard headers included after it.
extern "C" {
#include <re.h>
}

namespace kivo::sippeer {

namespace {

constexpr int block_ms = 20;
constexpr int block_samples = 160;  // 20 ms at 8000 samples a second
// The largest datagram taken in; the far end should keep to the 400 bytes
// offered, a little more is no harm.
constexpr std::size_t max_in_datagram = 1500;
// T.38 packets waited for behind a missing one.
constexpr int reorder_window = 4;
// Blocks made up for at most, should the process have been stopped.
constexpr uint64_t max_catch_up = 50;
// Audio frames late in a row before the playout starts over: 100 ms, more
// than jitter reorders, too little to lose a fax signal's start.
constexpr int late_run_restart = 5;

void on_audio(const sa*, mbuf* mb, void* arg) {
    static_cast<MediaPath*>(arg)->audio_datagram(mbuf_buf(mb), mbuf_get_left(mb));
}

void on_t38(const sa*, mbuf* mb, void* arg) {
    static_cast<MediaPath*>(arg)->t38_datagram(mbuf_buf(mb), mbuf_get_left(mb));
}

}  // namespace

struct MediaPath::Far {
    sa address{};
    udp_sock* sock = nullptr;
};

MediaPath::MediaPath(const PeerOptions& options, FaxEnd& fax)
    : options_(options),
      fax_(fax),
      far_(std::make_unique<Far>()),
      playout_(options.playout_ms / block_ms, block_samples),
      link_(options.loss, options.burst, options.jitter_ms, options.seed,
            [this](const uint8_t* data, std::size_t size) { send_datagram(data, size); }) {
    std::mt19937 random(options.seed);
    ssrc_ = static_cast<uint32_t>(random());
}

MediaPath::~MediaPath() {
    stop();
    mem_deref(audio_sock_);
    mem_deref(t38_sock_);
    if (encoder_ != nullptr) g711_free(encoder_);
    if (decoder_ != nullptr) g711_free(decoder_);
}

bool MediaPath::open(const std::string& host, std::string& error) {
    sa local{};
    int err = sa_set_str(&local, host.c_str(), 0);
    if (err == 0) err = udp_listen(&audio_sock_, &local, on_audio, this);
    if (err == 0) err = udp_listen(&t38_sock_, &local, on_t38, this);
    sa bound{};
    if (err == 0) err = udp_local_get(audio_sock_, &bound);
    audio_port_ = sa_port(&bound);
    if (err == 0) err = udp_local_get(t38_sock_, &bound);
    t38_port_ = sa_port(&bound);
    if (err != 0) error = "cannot open the media sockets on " + host + ": " + std::strerror(err);
    return err == 0;
}

bool MediaPath::set_far(const std::string& address, int port, std::string& error) {
    if (sa_set_str(&far_->address, address.c_str(), static_cast<uint16_t>(port)) != 0) {
        error = "the far end's media address is no IPv4 address";
        return false;
    }
    return true;
}

void MediaPath::stop() {
    if (udptl_in_ != nullptr) {
        const auto& c = udptl_in_->counts();
        udptl_counts_.datagrams += c.datagrams;
        udptl_counts_.refused += c.refused;
        udptl_counts_.recovered += c.recovered;
        udptl_counts_.skipped += c.skipped;
    }
    udptl_in_.reset();
    udptl_out_.reset();
    playout_.clear();
    media_ = Media::none;
    far_->sock = nullptr;
    link_.clear();
}

bool MediaPath::use_audio(const std::string& address, int port, int payload, std::string& error) {
    if (media_ == Media::audio) {
        // The same call's media again (a re-INVITE that changes nothing).
        return set_far(address, port, error);
    }
    stop();
    if (!set_far(address, port, error)) return false;
    payload_ = payload;
    if (encoder_ != nullptr) g711_free(encoder_);
    if (decoder_ != nullptr) g711_free(decoder_);
    encoder_ = g711_init(nullptr, payload == 8 ? G711_ALAW : G711_ULAW);
    decoder_ = g711_init(nullptr, payload == 8 ? G711_ALAW : G711_ULAW);
    media_ = Media::audio;
    far_->sock = audio_sock_;
    start_fax(false, 0, 0);
    return true;
}

bool MediaPath::use_t38(const std::string& address, int port, int far_max_datagram, int t38_version,
                        std::string& error) {
    if (media_ == Media::t38) return set_far(address, port, error);
    stop();
    if (!set_far(address, port, error)) return false;
    std::size_t largest = far_max_datagram > 0 ? static_cast<std::size_t>(far_max_datagram) : 400;
    udptl_out_ = std::make_unique<sip::UdptlEncoder>(options_.redundancy, largest);
    udptl_in_ = std::make_unique<sip::UdptlDecoder>(
        max_in_datagram, reorder_window,
        [this](uint16_t seq, const uint8_t* ifp, std::size_t size) { fax_.t38_in(seq, ifp, size); });
    media_ = Media::t38;
    far_->sock = t38_sock_;
    start_fax(true, static_cast<int>(largest), t38_version);
    return true;
}

// The media's time starts once the fax terminal is ready: setting one up
// can take a good share of a second in a checked build, and blocks made up
// in a rush then would reach the far end as a burst.
void MediaPath::start_fax(bool t38, int far_max_datagram, int t38_version) {
    if (t38)
        fax_.start_t38(far_max_datagram, t38_version);
    else
        fax_.start_audio();
    now_ms_ = tmr_jiffies();
    start_ms_ = now_ms_;
    blocks_ = 0;
}

const char* MediaPath::media_name() const {
    switch (media_) {
    case Media::none: return "none";
    case Media::audio: return payload_ == 8 ? "G.711 A-law" : "G.711 mu-law";
    case Media::t38: return "T.38";
    }
    return "?";
}

void MediaPath::audio_datagram(const uint8_t* data, std::size_t size) {
    if (media_ != Media::audio) return;
    RtpPayload rtp;
    if (!read_rtp(data, size, rtp)) {
        ++rtp_malformed_;
        return;
    }
    // Other payloads (telephone events, comfort noise) are not fax.
    if (rtp.type != payload_) return;
    ++audio_received_;
    auto put = playout_.put(rtp.seq, data + rtp.start, rtp.length);
    // A far end that paused once (its start, a busy moment) and then sends
    // steadily again has every frame come late from then on: the buffer
    // would never play one again. After a run of late frames it starts
    // over on the frames as they come.
    late_run_ = put == sip::PlayoutBuffer::Put::late ? late_run_ + 1 : 0;
    if (late_run_ == late_run_restart) {
        ++audio_restarts_;
        late_run_ = 0;
        playout_.clear();
        put = playout_.put(rtp.seq, data + rtp.start, rtp.length);
    }
    if (put != sip::PlayoutBuffer::Put::taken) ++audio_refused_[static_cast<int>(put)];
}

void MediaPath::t38_datagram(const uint8_t* data, std::size_t size) {
    if (media_ != Media::t38) return;
    udptl_arrived_ = true;
    udptl_in_->receive(data, size);
}

void MediaPath::send_ifp(const uint8_t* ifp, std::size_t size, int count) {
    if (media_ != Media::t38) return;
    std::vector<uint8_t> datagram = udptl_out_->encode(ifp, size);
    if (datagram.empty()) return;
    // Each copy the engine asks for is one more chance against the loss.
    for (int i = 0; i < std::max(count, 1); ++i) link_.send(datagram.data(), datagram.size(), now_ms_);
}

void MediaPath::send_datagram(const uint8_t* data, std::size_t size) {
    if (far_->sock == nullptr) return;
    mbuf* mb = mbuf_alloc(size);
    if (mb == nullptr) return;
    mbuf_write_mem(mb, data, size);
    mb->pos = 0;
    udp_send(far_->sock, &far_->address, mb);
    mem_deref(mb);
}

void MediaPath::tick(uint64_t now_ms) {
    now_ms_ = now_ms;
    if (media_ != Media::none) {
        uint64_t due = (now_ms - start_ms_) / block_ms;
        if (due > blocks_ + max_catch_up) blocks_ = due - max_catch_up;
        // After the process was held up several blocks are due: before
        // each, the datagrams that waited meanwhile are read, so that a
        // block does not take a frame as lost that sits unread in the
        // socket (and then comes late).
        while (blocks_ < due && media_ != Media::none) {
            drain();
            block();
            ++blocks_;
        }
    }
    link_.release(now_ms);
}

void MediaPath::drain() {
    udp_sock* sock = media_ == Media::audio ? audio_sock_ : t38_sock_;
    const int fd = udp_sock_fd(sock, AF_INET);
    uint8_t datagram[max_in_datagram + 1];
    // Bounded, so that a flood cannot hold the loop.
    for (int i = 0; i < 64 && fd >= 0; ++i) {
        ssize_t n = ::recv(fd, datagram, sizeof datagram, MSG_DONTWAIT);
        if (n < 0) return;
        if (media_ == Media::audio)
            audio_datagram(datagram, static_cast<std::size_t>(n));
        else
            t38_datagram(datagram, static_cast<std::size_t>(n));
    }
}

void MediaPath::block() {
    if (media_ == Media::t38) {
        fax_.t38_elapsed(block_samples);
        // A quiet block: what waits behind a gap will not be completed.
        if (!udptl_arrived_ && udptl_in_ != nullptr) udptl_in_->flush();
        udptl_arrived_ = false;
        return;
    }
    ++audio_blocks_;
    int16_t amp[block_samples];
    fax_.audio_out(amp, block_samples);
    uint8_t packet[rtp_header_bytes + block_samples];
    write_rtp_header(packet, payload_, rtp_seq_, rtp_time_, ssrc_);
    ++rtp_seq_;
    rtp_time_ += block_samples;
    g711_encode(encoder_, packet + rtp_header_bytes, amp, block_samples);
    link_.send(packet, sizeof packet, now_ms_);
    switch (playout_.take(frame_)) {
    case sip::PlayoutBuffer::Take::frame:
        g711_decode(decoder_, amp, frame_.data(), static_cast<int>(frame_.size()));
        fax_.audio_in(amp, block_samples);
        break;
    case sip::PlayoutBuffer::Take::lost:
        ++audio_lost_;
        fax_.audio_lost(block_samples);
        break;
    case sip::PlayoutBuffer::Take::waiting:
        std::memset(amp, 0, sizeof amp);
        fax_.audio_in(amp, block_samples);
        break;
    }
}

std::string MediaPath::counts() const {
    sip::UdptlDecoder::Counts u = udptl_counts_;
    if (udptl_in_ != nullptr) {
        u.datagrams += udptl_in_->counts().datagrams;
        u.refused += udptl_in_->counts().refused;
        u.recovered += udptl_in_->counts().recovered;
        u.skipped += udptl_in_->counts().skipped;
    }
    return "sent " + std::to_string(link_.sent()) + " datagrams, dropped " + std::to_string(link_.dropped()) +
           "; audio: " + std::to_string(audio_received_) + " frames received in " +
           std::to_string(audio_blocks_ * 20 / 1000) + " s, " + std::to_string(audio_lost_) +
           " lost, refused: " + std::to_string(audio_refused_[static_cast<int>(sip::PlayoutBuffer::Put::late)]) +
           " late, " + std::to_string(audio_refused_[static_cast<int>(sip::PlayoutBuffer::Put::too_early)]) +
           " early, " + std::to_string(audio_refused_[static_cast<int>(sip::PlayoutBuffer::Put::wrong_size)]) +
           " of a wrong size, " + std::to_string(audio_refused_[static_cast<int>(sip::PlayoutBuffer::Put::repeat)]) +
           " repeated, " + std::to_string(rtp_malformed_) + " malformed, " + std::to_string(audio_restarts_) +
           " playout restarts; T.38: " + std::to_string(u.datagrams) + " datagrams, " + std::to_string(u.refused) +
           " refused, " + std::to_string(u.recovered) + " packets recovered, " + std::to_string(u.skipped) +
           " never received";
}

}  // namespace kivo::sippeer

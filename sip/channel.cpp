#include "sip/channel.h"

#include <spandsp.h>
#include <spandsp/version.h>

#include "line/log.h"
#include "sip/ifp_image_order.h"

namespace kivo::sip {

namespace {

// The engine releases that hand non-ECM image data received over T.38 to
// the program in the wrong bit order (see ifp_image_order.h); a later one
// that puts it right must not have it turned round a second time.
constexpr bool engine_mirrors_image_data = SPANDSP_RELEASE_DATE <= 20110122;

}  // namespace

const char* media_name(Media media) {
    switch (media) {
    case Media::none: return "none";
    case Media::audio: return "G.711";
    case Media::t38: return "T.38";
    }
    return "?";
}

Channel::Channel(std::string name, line::CallControl& calls, MediaOut& out, ChannelSettings settings)
    : name_(std::move(name)),
      calls_(calls),
      out_(out),
      settings_(settings),
      modem_(name_, port_, calls),
      playout_(settings.playout_ms / line::block_ms, audio_frame_bytes) {
    int law = settings_.alaw ? G711_ALAW : G711_ULAW;
    encoder_ = g711_init(nullptr, law);
    decoder_ = g711_init(nullptr, law);
    modem_.set_t38_link(this);
}

Channel::~Channel() {
    g711_free(encoder_);
    g711_free(decoder_);
    if (tones_ != nullptr) modem_connect_tones_rx_free(tones_);
}

void Channel::agree(bool alaw, std::size_t far_max_datagram, int t38_version, int redundancy) {
    if (alaw != settings_.alaw) {
        settings_.alaw = alaw;
        g711_free(encoder_);
        g711_free(decoder_);
        encoder_ = g711_init(nullptr, alaw ? G711_ALAW : G711_ULAW);
        decoder_ = g711_init(nullptr, alaw ? G711_ALAW : G711_ULAW);
    }
    settings_.far_max_datagram = far_max_datagram;
    settings_.t38_version = t38_version;
    settings_.redundancy = redundancy;
}

void Channel::listen_for_fax_tones(bool on) {
    fax_tone_heard_ = false;
    if (tones_ != nullptr) modem_connect_tones_rx_free(tones_);
    tones_ =
        on ? modem_connect_tones_rx_init(nullptr, MODEM_CONNECT_TONES_FAX_CED_OR_PREAMBLE, tone_heard, this) : nullptr;
}

void Channel::tone_heard(void* user, int tone, int, int) {
    auto* c = static_cast<Channel*>(user);
    if (tone == MODEM_CONNECT_TONES_FAX_CED || tone == MODEM_CONNECT_TONES_FAX_PREAMBLE) {
        if (!c->fax_tone_heard_)
            line::log_line(line::log_call, "%s: the far end's fax %s heard", c->name_.c_str(),
                           tone == MODEM_CONNECT_TONES_FAX_CED ? "answer tone" : "V.21 flags");
        c->fax_tone_heard_ = true;
    }
}

bool Channel::open(const std::string& link, std::string& error) {
    return port_.open(error) && (link.empty() || port_.link(link, error));
}

void Channel::set_media(Media media) {
    if (media == media_) return;
    line::log_line(line::log_call, "%s: media %s", name_.c_str(), media_name(media));
    const bool call_starts = media_ == Media::none;
    media_ = media;
    playout_.clear();
    if (media != Media::audio || call_starts) listen_for_fax_tones(false);
    if (udptl_in_ != nullptr) {
        const UdptlDecoder::Counts& c = udptl_in_->counts();
        earlier_udptl_.datagrams += c.datagrams;
        earlier_udptl_.refused += c.refused;
        earlier_udptl_.recovered += c.recovered;
        earlier_udptl_.skipped += c.skipped;
    }
    udptl_out_.reset();
    udptl_in_.reset();
    if (media == Media::t38) {
        udptl_out_ = std::make_unique<UdptlEncoder>(settings_.redundancy, settings_.far_max_datagram);
        udptl_in_ = std::make_unique<UdptlDecoder>(
            settings_.max_datagram, settings_.reorder_window,
            [this](uint16_t seq, const uint8_t* ifp, std::size_t size) { to_modem(seq, ifp, size); });
        // The engine keeps its packets within the far end's datagram, less
        // the framing around the primary packet.
        t38_set_max_datagram_size(modem_.t38_core(), static_cast<int>(settings_.far_max_datagram));
        t38_set_t38_version(modem_.t38_core(), settings_.t38_version);
    }
    // Whatever the last call left in the modem goes, whether or not the
    // program closed the port in between (a receiver waiting call after
    // call never does); a switch to T.38 in a call starts a new stream of
    // packets and keeps the rest.
    if (call_starts)
        modem_.start_call();
    else if (media == Media::t38)
        modem_.restart_t38();
    modem_.use_t38(media == Media::t38);
}

void Channel::audio_in(uint16_t seq, const uint8_t* frame, std::size_t size) {
    if (media_ != Media::audio) return;
    if (playout_.put(seq, frame, size) != PlayoutBuffer::Put::taken) ++counts_.audio_refused;
}

void Channel::udptl_in(const uint8_t* datagram, std::size_t size) {
    if (media_ != Media::t38) return;
    udptl_arrived_ = true;
    udptl_in_->receive(datagram, size);
}

void Channel::to_modem(uint16_t seq, const uint8_t* ifp, std::size_t size) {
    packet_.assign(ifp, ifp + size);
    if (engine_mirrors_image_data) mirror_non_ecm_image_data(packet_, settings_.t38_version);
    modem_.t38_receive(packet_.data(), packet_.size(), seq);
}

void Channel::send_ifp(const uint8_t* packet, std::size_t size, int count) {
    if (media_ != Media::t38) return;
    std::vector<uint8_t> datagram = udptl_out_->encode(packet, size);
    if (datagram.empty()) {
        line::log_line(line::log_error, "%s: a T.38 packet of %zu bytes does not fit the far end's datagram",
                       name_.c_str(), size);
        return;
    }
    // The engine asks for its packets that matter most (indicators, the
    // end of data) to go several times: each is one more chance to arrive.
    for (int i = 0; i < std::max(count, 1); ++i) out_.send_udptl(datagram.data(), datagram.size());
}

line::PortEvent Channel::tick() {
    line::PortEvent event = port_.check();
    switch (event) {
    case line::PortEvent::opened:
        line::log_line(line::log_call, "%s: the program opened the port", name_.c_str());
        break;
    case line::PortEvent::closed:
    case line::PortEvent::dtr_dropped:
        line::log_line(line::log_call, "%s: the program %s", name_.c_str(),
                       event == line::PortEvent::closed ? "closed the port" : "dropped DTR");
        calls_.hang_up(modem_);
        modem_.reset();
        break;
    case line::PortEvent::none: break;
    }
    // An empty port is not read: that would be a system call on every
    // channel 50 times a second for nothing.
    if (port_.input_waiting() || modem_.has_unread()) modem_.service_port();
    if (media_ == Media::t38)
        t38_tick();
    else
        audio_tick();
    port_.flush();
    return event;
}

// Without a call the modem still runs on silence: its timers count samples.
void Channel::audio_tick() {
    int16_t amp[line::block_samples];
    modem_.transmit(amp, line::block_samples);
    if (media_ == Media::audio) {
        uint8_t frame[audio_frame_bytes];
        g711_encode(encoder_, frame, amp, line::block_samples);
        out_.send_audio(frame, sizeof frame);
    }
    PlayoutBuffer::Take take = media_ == Media::audio ? playout_.take(frame_) : PlayoutBuffer::Take::waiting;
    if (take == PlayoutBuffer::Take::frame) {
        g711_decode(decoder_, amp, frame_.data(), static_cast<int>(frame_.size()));
        if (tones_ != nullptr) modem_connect_tones_rx(tones_, amp, line::block_samples);
        modem_.receive(amp, line::block_samples);
    } else if (take == PlayoutBuffer::Take::lost) {
        ++counts_.audio_lost;
        modem_.receive_lost(line::block_samples);
    } else {
        std::fill(amp, amp + line::block_samples, int16_t{0});
        modem_.receive(amp, line::block_samples);
    }
}

void Channel::t38_tick() {
    modem_.t38_elapsed(line::block_samples);
    // A quiet tick: what waits behind a gap will not be completed.
    if (!udptl_arrived_) udptl_in_->flush();
    udptl_arrived_ = false;
}

Channel::Counts Channel::counts() const {
    Counts c = counts_;
    c.udptl = earlier_udptl_;
    if (udptl_in_ != nullptr) {
        const UdptlDecoder::Counts& now = udptl_in_->counts();
        c.udptl.datagrams += now.datagrams;
        c.udptl.refused += now.refused;
        c.udptl.recovered += now.recovered;
        c.udptl.skipped += now.skipped;
    }
    return c;
}

}  // namespace kivo::sip

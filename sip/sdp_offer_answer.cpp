/*
 * Builds and reads the session descriptions of a fax call with the re library's SDP code. An offer
 * is a new session holding either G.711 audio (PCMA and PCMU) or a T.38 image line; it is kept in
 * Impl so that the answer can be decoded into it, which means take_answer needs an offer before
 * it. answer builds our own audio line, plus an image line when local_.t38 is set, and decodes the
 * far offer into that session. It then picks T.38 over G.711 when both match, disables the other
 * line, and encodes what is left.
 */
#include "sip/sdp_offer_answer.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

extern "C" {
#include <re.h>
}

namespace kivo::sip {

namespace {

// Compared without regard to case through same(), so "rtp/avp" in a far description also matches.
constexpr const char* audio_proto = "RTP/AVP";
constexpr const char* image_proto = "udptl";
// The far end's T38FaxMaxDatagram is kept within these: below the low end
// not even a page's line of image data fits; above the high end a datagram
// would be split on an ordinary network.
constexpr int min_far_datagram = 48;
// For example, a far T38FaxMaxDatagram of 20000 is taken as 1400 and one of 10 as 48.
constexpr int max_far_datagram = 1400;

// Frees the session through the library's reference count when the unique_ptr lets go of it.
struct SessionDeref {
    void operator()(sdp_session* s) const { mem_deref(s); }
};
using Session = std::unique_ptr<sdp_session, SessionDeref>;

// Returns null when it cannot allocate or write; the caller owns the buffer.
mbuf* buffer_of(const std::string& text) {
    mbuf* mb = mbuf_alloc(text.size() + 1);
    if (mb == nullptr) return nullptr;
    if (mbuf_write_mem(mb, reinterpret_cast<const uint8_t*>(text.data()), text.size()) != 0) {
        mem_deref(mb);
        return nullptr;
    }
    // Writing leaves pos after the text, so it is rewound for the decoder to read from the start.
    mb->pos = 0;
    return mb;
}

// Returns an empty string on any failure, and every caller here treats empty as failure.
std::string encode(sdp_session* s, bool offer) {
    mbuf* mb = nullptr;
    if (sdp_encode(&mb, s, offer) != 0 || mb == nullptr) return {};
    std::string text(reinterpret_cast<const char*>(mb->buf), mb->end);
    mem_deref(mb);
    return text;
}

int decode(sdp_session* s, const std::string& text, bool offer) {
    // Empty text, or text longer than max_description, is refused with EMSGSIZE before anything is
    // allocated; the error is an errno value that callers pass to strerror.
    if (text.empty() || text.size() > max_description) return EMSGSIZE;
    mbuf* mb = buffer_of(text);
    if (mb == nullptr) return ENOMEM;
    int err = sdp_decode(s, mb, offer);
    mem_deref(mb);
    return err;
}

// Takes the whole text or nothing: "12a", "" and "+5" fail. out is left untouched on failure, so
// the caller's default stands.
bool whole_number(const char* text, int low, int high, int& out) {
    if (text == nullptr) return false;
    std::string_view v(text);
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return false;
    if (n < low || n > high) return false;
    out = n;
    return true;
}

bool flag_seen(const char*, const char* value, void* arg) {
    // A flag attribute is set when present without a value or with 1.
    *static_cast<bool*>(arg) = value == nullptr || *value == '\0' || std::strcmp(value, "1") == 0;
    return true;
}

// A null on either side is never the same.
bool same(const char* a, const char* b) { return a != nullptr && b != nullptr && str_casecmp(a, b) == 0; }

// The far end's address and port of a media line: false when it is
// refused (port 0) or gives no address to send to.
bool far_end(const sdp_media* m, NegotiatedMedia& out) {
    const uint16_t port = sdp_media_rport(m);
    const sa* address = sdp_media_raddr(m);
    // Port 0 is the far end refusing the line; an unset address leaves nowhere to send.
    if (port == 0 || address == nullptr || !sa_isset(address, SA_ADDR)) return false;
    char text[64];
    if (sa_ntop(address, text, sizeof text) != 0) return false;
    out.address = text;
    out.port = port;
    return true;
}

// The first G.711 format the far end lists: PCMA or PCMU, by their static
// payload types or by name at 8000 Hz under a dynamic one.
bool read_audio(const sdp_media* m, NegotiatedMedia& out) {
    if (!same(sdp_media_name(m), "audio") || !same(sdp_media_proto(m), audio_proto)) return false;
    const list* formats = sdp_media_format_lst(m, false);
    for (const le* e = formats != nullptr ? formats->head : nullptr; e != nullptr; e = e->next) {
        const auto* f = static_cast<const sdp_format*>(e->data);
        // Formats with no id, or a payload type outside 0..127, are skipped.
        if (f->id == nullptr || f->pt < 0 || f->pt > 127) continue;
        // Static types below 96 are judged by their id alone (8 PCMA, 0 PCMU). A dynamic one, such
        // as 101 named PCMU at 8000 Hz, is judged by its name and rate.
        const bool numbered = f->pt < 96;
        const bool alaw = numbered ? std::strcmp(f->id, "8") == 0 : same(f->name, "PCMA") && f->srate == 8000;
        const bool ulaw = numbered ? std::strcmp(f->id, "0") == 0 : same(f->name, "PCMU") && f->srate == 8000;
        if (!alaw && !ulaw) continue;
        // The first G.711 format decides: when the line has no far end, later formats are not
        // tried.
        if (!far_end(m, out)) return false;
        out.kind = MediaKind::audio;
        out.alaw = alaw;
        out.payload_type = f->pt;
        return true;
    }
    return false;
}

bool read_t38(const sdp_media* m, NegotiatedMedia& out) {
    if (!same(sdp_media_name(m), "image") || !same(sdp_media_proto(m), image_proto)) return false;
    bool t38 = false;
    const list* formats = sdp_media_format_lst(m, false);
    for (const le* e = formats != nullptr ? formats->head : nullptr; e != nullptr; e = e->next)
        t38 = t38 || same(static_cast<const sdp_format*>(e->data)->id, "t38");
    if (!t38 || !far_end(m, out)) return false;
    out.kind = MediaKind::t38;
    // Values out of their range are not taken: the defaults stand.
    whole_number(sdp_media_rattr(m, "T38FaxVersion"), 0, 3, out.t38_version);
    int datagram = 0;
    if (whole_number(sdp_media_rattr(m, "T38FaxMaxDatagram"), 0, 1 << 30, datagram))
        out.max_datagram = std::clamp(datagram, min_far_datagram, max_far_datagram);
    const char* ec = sdp_media_rattr(m, "T38FaxUdpEC");
    // Redundancy is assumed unless the far end says t38UDPNoEC; an absent attribute counts as
    // redundancy.
    out.redundancy = ec == nullptr || !same(ec, "t38UDPNoEC");
    bool fill = false;
    sdp_media_rattr_apply(m, "T38FaxFillBitRemoval", flag_seen, &fill);
    out.fill_bit_removal = fill;
    const char* rate = sdp_media_rattr(m, "T38FaxRateManagement");
    // Transferred TCF unless localTCF is named explicitly.
    out.transferred_tcf = rate == nullptr || !same(rate, "localTCF");
    return true;
}

}  // namespace

struct SdpNegotiation::Impl {
    Session offer;  // the session of our last offer, for its answer
    MediaKind offered = MediaKind::none;
};

SdpNegotiation::SdpNegotiation(LocalMedia local) : local_(std::move(local)), impl_(std::make_unique<Impl>()) {}
SdpNegotiation::~SdpNegotiation() = default;

namespace {

Session new_session(const LocalMedia& local) {
    sa address{};
    // Port 0: the ports are given per media line.
    if (sa_set_str(&address, local.address.c_str(), 0) != 0) return nullptr;
    sdp_session* s = nullptr;
    if (sdp_session_alloc(&s, &address) != 0) return nullptr;
    return Session(s);
}

sdp_media* add_audio(sdp_session* s, const LocalMedia& local) {
    sdp_media* m = nullptr;
    if (sdp_media_add(&m, s, "audio", static_cast<uint16_t>(local.audio_port), audio_proto) != 0) return nullptr;
    if (sdp_format_add(nullptr, m, false, "8", "PCMA", 8000, 1, nullptr, nullptr, nullptr, false, nullptr) != 0 ||
        sdp_format_add(nullptr, m, false, "0", "PCMU", 8000, 1, nullptr, nullptr, nullptr, false, nullptr) != 0)
        return nullptr;
    // A fax needs the audio as it is: no silence suppression, no comfort noise.
    sdp_media_set_lattr(m, false, "ptime", "20");
    sdp_media_set_lattr(m, false, "silenceSupp", "off - - - -");
    return m;
}

sdp_media* add_image(sdp_session* s, const LocalMedia& local, int version) {
    sdp_media* m = nullptr;
    if (sdp_media_add(&m, s, "image", static_cast<uint16_t>(local.udptl_port), image_proto) != 0) return nullptr;
    if (sdp_format_add(nullptr, m, false, "t38", nullptr, 0, 0, nullptr, nullptr, nullptr, false, nullptr) != 0)
        return nullptr;
    int err = sdp_media_set_lattr(m, false, "T38FaxVersion", "%d", version);
    err |= sdp_media_set_lattr(m, false, "T38MaxBitRate", "14400");
    err |= sdp_media_set_lattr(m, false, "T38FaxRateManagement", "transferredTCF");
    // The buffer is twice the datagram, e.g. 800 for 400.
    err |= sdp_media_set_lattr(m, false, "T38FaxMaxBuffer", "%d", 2 * local.max_datagram);
    err |= sdp_media_set_lattr(m, false, "T38FaxMaxDatagram", "%d", local.max_datagram);
    err |= sdp_media_set_lattr(m, false, "T38FaxUdpEC", "t38UDPRedundancy");
    // The results are ORed, so one failed attribute fails the whole image line.
    return err == 0 ? m : nullptr;
}

}  // namespace

std::string SdpNegotiation::offer(MediaKind kind) {
    // Cleared first, so that a failed offer leaves none behind and a later answer is refused as
    // answering no offer.
    impl_->offer.reset();
    impl_->offered = MediaKind::none;
    Session s = new_session(local_);
    if (s == nullptr || kind == MediaKind::none) return {};
    // T.38 is offered as version 0.
    if ((kind == MediaKind::audio ? add_audio(s.get(), local_) : add_image(s.get(), local_, 0)) == nullptr) return {};
    std::string text = encode(s.get(), true);
    if (text.empty()) return {};
    impl_->offer = std::move(s);
    impl_->offered = kind;
    return text;
}

bool SdpNegotiation::take_answer(const std::string& sdp, NegotiatedMedia& out, std::string& error) {
    out = NegotiatedMedia{};
    if (impl_->offer == nullptr) {
        error = "an answer to no offer";
        return false;
    }
    // Decoding into our own offer session puts the far end's ports, addresses and attributes on
    // the lines we offered.
    if (int err = decode(impl_->offer.get(), sdp, false); err != 0) {
        error = std::string("the answer's session description is malformed (") + std::strerror(err) + ")";
        return false;
    }
    const list* media = sdp_session_medial(impl_->offer.get(), false);
    for (const le* e = media != nullptr ? media->head : nullptr; e != nullptr; e = e->next) {
        const auto* m = static_cast<const sdp_media*>(e->data);
        if (impl_->offered == MediaKind::audio ? read_audio(m, out) : read_t38(m, out)) return true;
        // Reset between lines, because a read that fails can still have written the address and
        // port.
        out = NegotiatedMedia{};
    }
    error = impl_->offered == MediaKind::t38 ? "the far end refused T.38" : "the far end took no G.711";
    return false;
}

bool SdpNegotiation::answer(const std::string& offer_sdp, std::string& answer_sdp, NegotiatedMedia& out,
                            std::string& error) {
    out = NegotiatedMedia{};
    answer_sdp.clear();
    Session s = new_session(local_);
    sdp_media* audio = s != nullptr ? add_audio(s.get(), local_) : nullptr;
    // The image line is only built when T.38 is wanted locally, and only after the audio line was
    // built.
    sdp_media* image = local_.t38 && audio != nullptr ? add_image(s.get(), local_, 0) : nullptr;
    if (audio == nullptr || (local_.t38 && image == nullptr)) {
        error = "cannot build a session description";
        return false;
    }
    if (int err = decode(s.get(), offer_sdp, true); err != 0) {
        error = std::string("the offer's session description is malformed (") + std::strerror(err) + ")";
        return false;
    }
    NegotiatedMedia t38, g711;
    bool have_t38 = false, have_g711 = false;
    const list* media = sdp_session_medial(s.get(), false);
    for (const le* e = media != nullptr ? media->head : nullptr; e != nullptr; e = e->next) {
        const auto* m = static_cast<const sdp_media*>(e->data);
        // The decode has matched the far lines to our own, so comparing with our media pointers
        // shows which far line answers which; only the first match of each kind is kept.
        if (m == image && !have_t38) have_t38 = read_t38(m, t38);
        if (m == audio && !have_g711) have_g711 = read_audio(m, g711);
    }
    // T.38 wins when the offer carries both kinds.
    if (have_t38) {
        out = t38;
        sdp_media_set_disabled(audio, true);
    } else if (have_g711) {
        out = g711;
        if (image != nullptr) sdp_media_set_disabled(image, true);
        // Only the law chosen is answered, so that the far end sends that.
        sdp_format* other = sdp_media_format(audio, true, g711.alaw ? "0" : "8", -1, nullptr, -1, -1);
        if (other != nullptr) other->sup = false;
    } else {
        error = "the offer holds neither G.711 audio nor T.38 we take";
        return false;
    }
    answer_sdp = encode(s.get(), false);
    if (answer_sdp.empty()) {
        // Out is cleared, so a failed answer never leaves half-negotiated media.
        out = NegotiatedMedia{};
        error = "cannot build a session description";
        return false;
    }
    return true;
}

}  // namespace kivo::sip

/*
 * Implements the UTF-8 to code page 437 conversion over an iconv descriptor opened with
 * //TRANSLIT, and the reverse lookup of one Unicode character. Each convert call switches the
 * thread to C.UTF-8 through a scoped ConversionLocale. It puts the bytes held from the previous
 * call in front of the new ones and drains iconv through a 4096-byte buffer. A character cut off
 * at the end is held for the next call, and finish turns it into '?'. Without a converter the
 * bytes pass through unchanged.
 */
#include "platform/cp437_text.h"

#include <iconv.h>
#include <locale.h>

#include <array>
#include <cerrno>

namespace kivo {

namespace {

// The value iconv_open returns when it fails.
const auto no_converter = reinterpret_cast<iconv_t>(-1);

iconv_t descriptor(void* cd) { return static_cast<iconv_t>(cd); }

}  // namespace

// Transliteration follows the calling thread's LC_CTYPE: for the time of a
// conversion it is C.UTF-8's (the plain C locale knows far fewer).
class ConversionLocale {
public:
    // uselocale returns the thread's locale from before, which the destructor puts back; with a
    // null locale nothing is switched and nothing restored.
    explicit ConversionLocale(void* locale)
        : previous_(locale != nullptr ? uselocale(static_cast<locale_t>(locale)) : nullptr) {}
    ~ConversionLocale() {
        if (previous_ != nullptr) uselocale(previous_);
    }
    ConversionLocale(const ConversionLocale&) = delete;
    ConversionLocale& operator=(const ConversionLocale&) = delete;

private:
    locale_t previous_;
};

Utf8ToCp437::Utf8ToCp437()
    : cd_(iconv_open("CP437//TRANSLIT", "UTF-8")), locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{})) {}

Utf8ToCp437::~Utf8ToCp437() {
    if (available()) iconv_close(descriptor(cd_));
    if (locale_ != nullptr) freelocale(static_cast<locale_t>(locale_));
}

bool Utf8ToCp437::available() const { return descriptor(cd_) != no_converter; }

void Utf8ToCp437::convert(const std::uint8_t* data, std::size_t size, std::string& out) {
    if (!available()) {
        out.append(reinterpret_cast<const char*>(data), size);
        return;
    }
    const ConversionLocale in_locale(locale_);
    // The held bytes go first so that a split character is completed; held_ is cleared because a
    // moved-from string's contents are unspecified.
    std::string input = std::move(held_);
    held_.clear();
    input.append(reinterpret_cast<const char*>(data), size);
    char* in = input.data();
    std::size_t in_left = input.size();
    char buffer[4096];
    while (in_left > 0) {
        char* to = buffer;
        std::size_t room = sizeof buffer;
        const std::size_t result = iconv(descriptor(cd_), &in, &in_left, &to, &room);
        out.append(buffer, static_cast<std::size_t>(to - buffer));
        // On success or a full buffer (E2BIG) the output is already appended, so the loop just
        // goes on with whatever input is left.
        if (result != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
        if (errno == EINVAL) {  // a character that the next call completes
            held_.assign(in, in_left);
            return;
        }
        // A byte that starts no character: shown as '?', and the rest of
        // the text goes on after it.
        out += '?';
        ++in;
        --in_left;
    }
}

void Utf8ToCp437::finish(std::string& out) {
    if (!held_.empty()) out += '?';
    held_.clear();
    if (!available()) return;
    char buffer[64];
    char* to = buffer;
    std::size_t room = sizeof buffer;
    iconv(descriptor(cd_), nullptr, nullptr, &to, &room);  // back to the initial state
    out.append(buffer, static_cast<std::size_t>(to - buffer));
}

std::uint8_t cp437_code_of(char32_t c) {
    if (c >= 0x20 && c < 0x7F) return static_cast<std::uint8_t>(c);
    // The upper half of the code page as Unicode, made once.
    static const std::array<char32_t, 128> upper = [] {
        std::array<char32_t, 128> table{};
        const iconv_t cd = iconv_open("UTF-32LE", "CP437");
        if (cd == no_converter) return table;
        for (int code = 0x80; code < 0x100; ++code) {
            char in_byte = static_cast<char>(code);
            unsigned char out_bytes[8] = {};
            char* in = &in_byte;
            char* out = reinterpret_cast<char*>(out_bytes);
            std::size_t in_left = 1, out_left = sizeof out_bytes;
            // Only a result of exactly four bytes, one UTF-32 unit, fills the slot; a failed
            // conversion leaves 0 there.
            if (iconv(cd, &in, &in_left, &out, &out_left) != static_cast<std::size_t>(-1) && out_left == 4)
                table[code - 0x80] = static_cast<char32_t>(out_bytes[0] | out_bytes[1] << 8 | out_bytes[2] << 16 |
                                                           static_cast<std::uint32_t>(out_bytes[3]) << 24);
        }
        iconv_close(cd);
        return table;
    }();
    // Controls and DEL, for example 0x1B, get 0 without a table lookup.
    if (c < 0x80) return 0;
    for (std::size_t i = 0; i < upper.size(); ++i)
        if (upper[i] == c) return static_cast<std::uint8_t>(0x80 + i);
    return 0;
}

}  // namespace kivo

/*
 * Normalises address-book names with ICU. A name is first checked as well-formed UTF-8 and turned
 * into UTF-16, then composed to NFC or case-folded into a key, then turned back into UTF-8. Any
 * ICU error or ill-formed input gives back the name's bytes unchanged. recipient_suffix wraps a
 * name for display with its control bytes masked.
 */
#include "queue/address_book_store.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kivo {

namespace {

// `text` as UTF-16, or false when it is not well-formed UTF-8.
bool from_utf8(const std::string& text, icu::UnicodeString& out) {
    for (std::int32_t i = 0, n = static_cast<std::int32_t>(text.size()); i < n;) {
        UChar32 c = 0;
        // U8_NEXT sets c negative for an ill-formed sequence, so bad text is turned away here
        // before it is converted.
        U8_NEXT(text.data(), i, n, c);
        if (c < 0) return false;
    }
    out = icu::UnicodeString::fromUTF8(text);
    return true;
}

std::string to_utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

std::string book_name_nfc(const std::string& name) {
    icu::UnicodeString text;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // On failure the unchanged bytes come back, so a name that is not UTF-8 is kept and keyed by
    // its own bytes.
    if (U_FAILURE(status) || !from_utf8(name, text)) return name;
    const icu::UnicodeString composed = nfc->normalize(text, status);
    return U_FAILURE(status) ? name : to_utf8(composed);
}

std::string book_name_key(const std::string& name) {
    icu::UnicodeString text;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // Both lookups write to one status, so the single check below catches a failure of either.
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || !from_utf8(name, text)) return name;
    // Unicode's caseless match: folded after decomposing (a folded letter
    // may decompose otherwise), then composed again for the key.
    icu::UnicodeString folded = nfd->normalize(text, status);
    folded.foldCase(U_FOLD_CASE_DEFAULT);
    const icu::UnicodeString key = nfc->normalize(folded, status);
    return U_FAILURE(status) ? name : to_utf8(key);
}

std::string recipient_suffix(const std::string& recipient) {
    if (recipient.empty()) return "";
    std::string out = " (";
    // Bytes from 0x80 up pass through unchanged, unlike printable_line, so UTF-8 names stay
    // readable.
    for (unsigned char c : recipient) out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
    return out + ")";
}

}  // namespace kivo

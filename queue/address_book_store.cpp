#include "queue/address_book_store.h"

namespace kivo {

std::string book_name_key(const std::string& name) {
    std::string key = name;
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

std::string recipient_suffix(const std::string& recipient) {
    if (recipient.empty()) return "";
    std::string out = " (";
    for (unsigned char c : recipient) out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
    return out + ")";
}

}  // namespace kivo

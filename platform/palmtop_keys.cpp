// Turns key scripts into the bytes of the DOS keyboard read.
#include "platform/palmtop_keys.h"

#include <array>
#include <cctype>

namespace kivo {

namespace {

struct NamedKey {
    std::string_view name;
    // For example del is 256 + 83 and becomes the bytes 0 and 83.
    int code;  // below 256: the byte; from 256: 0 then code - 256
};

// Names are lower case because key_code lowers each word before comparing; f9 and f10 are matched
// in key_code instead.
constexpr std::array<NamedKey, 22> named_keys{{
    {"tab", 9},       {"enter", 13},      {"space", 32},      {"esc", 27},         {"escape", 27},
    {"backspace", 8}, {"bs", 8},          {"del", 256 + 83},  {"home", 256 + 71},  {"end", 256 + 79},
    {"up", 256 + 72}, {"down", 256 + 80}, {"left", 256 + 75}, {"right", 256 + 77}, {"f1", 256 + 59},
    {"f2", 256 + 60}, {"f3", 256 + 61},   {"f4", 256 + 62},   {"f5", 256 + 63},    {"f6", 256 + 64},
    {"f7", 256 + 65}, {"f8", 256 + 66},
}};

// Scan codes of the letter keys A to Z on the PC keyboard.
constexpr std::array<std::uint8_t, 26> letter_scan_codes{30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                                         49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};

// Up (256 + 72) gives 0 then 72; Tab (9) gives the single byte 9.
void put_code(std::vector<std::uint8_t>& bytes, int code) {
    if (code >= 256) {
        bytes.push_back(0);
        code -= 256;
    }
    bytes.push_back(static_cast<std::uint8_t>(code));
}

std::string lower(std::string_view word) {
    std::string out;
    for (char c : word) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The code of a key name, or -1.
int key_code(std::string_view word) {
    const std::string name = lower(word);
    for (const NamedKey& key : named_keys)
        if (key.name == name) return key.code;
    // F9 gives 0, 67 and F10 gives 0, 68.
    if (name == "f9") return 256 + 67;
    if (name == "f10") return 256 + 68;
    // Exactly "alt-" and one character: "alt-a" gives 256 + 30, that is 0, 30; a non-letter
    // returns scan 0 and falls through to -1.
    if (name.size() == 5 && name.starts_with("alt-")) {
        const int scan = alt_letter_scan_code(name[4]);
        if (scan != 0) return 256 + scan;
    }
    return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

int alt_letter_scan_code(char letter) {
    const int c = std::tolower(static_cast<unsigned char>(letter));
    if (c < 'a' || c > 'z') return 0;
    // Indexed from 'a', either case: 'q' and 'Q' both give index 16 and scan code 16.
    return letter_scan_codes[static_cast<std::size_t>(c - 'a')];
}

// Bytes are appended to whatever bytes already holds; on failure the bytes of earlier words stay
// there.
bool parse_key_script(std::string_view script, std::vector<std::uint8_t>& bytes, std::string& error) {
    std::size_t i = 0;
    while (i < script.size()) {
        if (is_blank(script[i])) {
            ++i;
            continue;
        }
        if (script[i] == '"') {
            // The text runs to the next double quote with no escapes; "" types nothing, and blanks
            // inside are typed.
            const std::size_t close = script.find('"', i + 1);
            if (close == std::string_view::npos) {
                error = "unterminated quoted text in key script";
                return false;
            }
            for (std::size_t k = i + 1; k < close; ++k) bytes.push_back(static_cast<std::uint8_t>(script[k]));
            i = close + 1;
            continue;
        }
        std::size_t end = i;
        while (end < script.size() && !is_blank(script[end])) ++end;
        const std::string_view word = script.substr(i, end - i);
        // A lone '#' is typed as a character; "#x" skips to the newline, which the next round
        // skips as a blank.
        if (word.size() > 1 && word[0] == '#') {
            end = script.find('\n', i);
            if (end == std::string_view::npos) end = script.size();
        } else if (word.size() == 1) {
            bytes.push_back(static_cast<std::uint8_t>(word[0]));
        } else {
            const int code = key_code(word);
            if (code < 0) {
                error = "unknown key '" + std::string(word) + "' in key script";
                return false;
            }
            put_code(bytes, code);
        }
        i = end;
    }
    return true;
}

}  // namespace kivo

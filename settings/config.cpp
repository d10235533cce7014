// Reader and writer of kivo.cfg. The reader walks the file as a stream of
// whitespace-separated tokens: a token is a keyword, matched on its first
// letter only, and each key takes its values from the tokens after it.
#include "settings/config.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/files.h"
#include "platform/output_file.h"

namespace kivo {

std::string program_dir;

namespace {

constexpr std::size_t phone_len = 20;

bool is_separator(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

void copy_text(char* dst, std::size_t size, std::string_view src) {
    const std::size_t n = std::min(src.size(), size - 1);
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// A cursor over the file's text with the few ways the keys read values.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ >= text_.size(); }

    // The next whitespace-delimited token, cut to `max` characters (the rest
    // of an over-long token is consumed); empty at the end of the text.
    std::string token(std::size_t max) {
        skip_separators();
        std::string out;
        while (!at_end() && !is_separator(text_[pos_])) {
            if (out.size() < max) out.push_back(text_[pos_]);
            ++pos_;
        }
        return out;
    }

    // A decimal integer as a formatted scan reads it. When the next token
    // does not start with a number the field keeps its value and the token
    // stays unread. Values beyond 16 bits are saturated.
    bool integer(std::int16_t& field) {
        skip_separators();
        std::size_t p = pos_;
        bool negative = false;
        if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) {
            negative = text_[p] == '-';
            ++p;
        }
        if (p >= text_.size() || !std::isdigit(static_cast<unsigned char>(text_[p]))) return false;
        long value = 0;
        while (p < text_.size() && std::isdigit(static_cast<unsigned char>(text_[p]))) {
            value = std::min(value * 10 + (text_[p] - '0'), 100000L);
            ++p;
        }
        if (negative) value = -value;
        value = std::clamp<long>(value, std::numeric_limits<std::int16_t>::min(),
                                 std::numeric_limits<std::int16_t>::max());
        field = static_cast<std::int16_t>(value);
        pos_ = p;
        return true;
    }

    // The PhoneNumber value: the rest of the line after blanks and tabs, at
    // most `len` characters kept (CR dropped), blank-padded to `len`. The
    // line is consumed up to and including its LF.
    std::string rest_of_line(std::size_t len) {
        while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
        std::string out;
        while (!at_end() && text_[pos_] != '\n') {
            const char c = text_[pos_++];
            if (c != '\r' && out.size() < len) out.push_back(c);
        }
        if (!at_end()) ++pos_;  // the LF
        out.resize(len, ' ');
        return out;
    }

private:
    void skip_separators() {
        while (!at_end() && is_separator(text_[pos_])) ++pos_;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

bool keeps_cr(Program program) { return program != Program::setup; }

void read_init_string(FaxConfig& cfg, Program program, Reader& in) {
    if (keeps_cr(program)) {
        std::string value = in.token(config_init_max_with_cr);
        if (value.empty()) return;
        value.push_back('\r');
        copy_text(cfg.init_string, sizeof cfg.init_string, value);
    } else {
        const std::string value = in.token(sizeof cfg.init_string - 1);
        if (!value.empty()) copy_text(cfg.init_string, sizeof cfg.init_string, value);
    }
}

void read_margins(FaxConfig& cfg, Program program, Reader& in) {
    // kivosend and kivorec hold margins in 1/200 inch: only values actually
    // read from the file are doubled, a default is already in those units.
    const int factor = program == Program::setup ? 1 : 2;
    if (in.integer(cfg.margin_left)) {
        cfg.margin_left = static_cast<std::int16_t>(std::clamp(cfg.margin_left * factor, -32768, 32767));
        if (in.integer(cfg.margin_top))
            cfg.margin_top = static_cast<std::int16_t>(std::clamp(cfg.margin_top * factor, -32768, 32767));
    }
}

void read_t_key(FaxConfig& cfg, const std::string& keyword, Reader& in) {
    // TelephoneLine and TopLine share the letter T; the second letter tells.
    if (keyword.size() > 1 && std::toupper(static_cast<unsigned char>(keyword[1])) == 'E') {
        const std::string value = in.token(config_keyword_max);
        if (!value.empty()) cfg.pulse_dial = (value[0] == 'P' || value[0] == 'p') ? 1 : 0;
    } else {
        in.integer(cfg.top_line);
    }
}

void read_key(FaxConfig& cfg, Program program, const std::string& keyword, Reader& in) {
    switch (std::toupper(static_cast<unsigned char>(keyword[0]))) {
    case 'A': in.integer(cfg.ascii_space); break;
    case 'C': in.integer(cfg.comm_port); break;
    case 'D': in.integer(cfg.dial_repeat_times); break;
    case 'F':
        in.integer(cfg.font_size);
        if (cfg.font_size != 16) cfg.font_size = 24;
        break;
    case 'I': read_init_string(cfg, program, in); break;
    case 'L': in.integer(cfg.line_space); break;
    case 'M': read_margins(cfg, program, in); break;
    case 'N': {
        const std::string value = in.token(config_keyword_max);
        if (!value.empty()) cfg.no_delay = (value[0] == 'N' || value[0] == 'n') ? 0 : 1;
        break;
    }
    case 'P': copy_text(cfg.phone_number, sizeof cfg.phone_number, in.rest_of_line(phone_len)); break;
    case 'S':
        if (in.integer(cfg.doc_width)) in.integer(cfg.doc_height);
        break;
    case 'T': read_t_key(cfg, keyword, in); break;
    case 'W':
        // kivorec keeps no wait time: the keyword is passed over and its
        // value is then read as a keyword (and ignored).
        if (program != Program::receive && in.integer(cfg.wait_time))
            cfg.wait_time = std::clamp<std::int16_t>(cfg.wait_time, 15, 255);
        break;
    default: break;  // unknown letter or a stray value: ignored
    }
}

// The whole file, or false when it cannot be opened or read (a directory
// of that name, an I/O error): such a file counts as not found.
bool read_file(const std::string& path, std::string& out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    out.clear();
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

}  // namespace

void program_dir_init(const char* argv0) { program_dir = directory_of(program_path(argv0)); }

std::string directory_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    return std::string(path.substr(0, slash + 1));
}

std::string config_path() { return program_dir + "kivo.cfg"; }

FaxConfig config_defaults(Program program) {
    FaxConfig cfg;
    switch (program) {
    case Program::send: copy_text(cfg.init_string, sizeof cfg.init_string, "AT&F&C1&D2\r"); break;
    case Program::receive: copy_text(cfg.init_string, sizeof cfg.init_string, "AT&F&C1&D2&K3\r"); break;
    case Program::setup: copy_text(cfg.init_string, sizeof cfg.init_string, "AT&FE1&C1&D2&K3"); break;
    }
    copy_text(cfg.phone_number, sizeof cfg.phone_number,
              program == Program::setup ? "1-234-567-8900      " : "                    ");
    if (program == Program::setup) {
        cfg.margin_left = 64;  // 1/100 inch as the editor shows them
        cfg.margin_top = 64;
    }
    return cfg;
}

void config_parse(FaxConfig& cfg, Program program, std::string_view text) {
    Reader in(text);
    while (true) {
        const std::string keyword = in.token(config_keyword_max);
        if (keyword.empty()) break;
        read_key(cfg, program, keyword, in);
    }
}

int config_read(FaxConfig& cfg, Program program, const std::string& path) {
    std::string text;
    if (!read_file(path, text)) return 1;
    config_parse(cfg, program, text);
    return 0;
}

int config_load(FaxConfig& cfg, Program program, ConfigSearch* search) {
    const ConfigSearch found = config_locate(config_candidates(program_dir, config_env()), config_probe);
    if (search != nullptr) *search = found;
    if (!found.found.empty() && config_read(cfg, program, found.found) == 0) return 0;
    if (program == Program::setup) return 1;
    std::fputs(config_not_found_message(found).c_str(), stdout);
    std::exit(255);
}

int config_save_to(const FaxConfig& cfg, const std::string& path) {
    // Written beside the old file and renamed over it when complete, so a
    // save that fails half-way leaves the old settings whole.
    OutputFile out;
    std::string error;
    if (!out.open(path, error)) {
        std::printf("%s configuration file can not be created!\n", path.c_str());
        return 0;
    }
    std::FILE* f = out.file();
    std::string init(cfg.init_string, strnlen(cfg.init_string, sizeof cfg.init_string));
    if (!init.empty() && init.back() == '\r') init.pop_back();
    const std::string phone(cfg.phone_number, strnlen(cfg.phone_number, sizeof cfg.phone_number));
    std::fprintf(f, "CommPort         %d\n", cfg.comm_port);
    std::fprintf(f, "InitString       %s\n", init.c_str());
    std::fprintf(f, "PhoneNumber      %s\n", phone.c_str());
    std::fprintf(f, "TelephoneLine    %s\n", cfg.pulse_dial ? "Pulse" : "Tone");
    std::fprintf(f, "DialRepeatTimes  %d\n", cfg.dial_repeat_times);
    std::fprintf(f, "NoDelay          %s\n", cfg.no_delay == 1 ? "Yes" : "No");
    std::fprintf(f, "Font             %d\n", cfg.font_size);
    std::fprintf(f, "LineSpace        %d\n", cfg.line_space);
    std::fprintf(f, "AsciiSpace       %d\n", cfg.ascii_space);
    std::fprintf(f, "Size             %d        %d\n", cfg.doc_width, cfg.doc_height);
    std::fprintf(f, "Margin           %d        %d\n", cfg.margin_left, cfg.margin_top);
    std::fprintf(f, "TopLine          %d\n", cfg.top_line & 7);
    std::fprintf(f, "WaitTime         %d\n", cfg.wait_time);
    if (!out.commit(error)) {
        std::printf("%s configuration file can not be created!\n", path.c_str());
        return 0;
    }
    return 1;
}

int config_save(const FaxConfig& cfg) { return config_save_to(cfg, config_path()); }

}  // namespace kivo

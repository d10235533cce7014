// Reader and writer of kivo.cfg. The reader walks the file as a stream of
// whitespace-separated tokens: a token is a keyword, matched on its first
// letter only, and each key takes its values from the tokens after it.
#include "settings/config.h"
#include "settings/config_check.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <vector>

#include "platform/files.h"
#include "platform/output_file.h"
#include "settings/mail_config.h"
#include "settings/route_rules.h"
#include "settings/service_config.h"
#include "settings/sip_config.h"
#include "settings/setting_lines.h"

namespace kivo {

namespace {

constexpr std::size_t phone_len = 20;

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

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
        token_start_ = pos_;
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
        value =
            std::clamp<long>(value, std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max());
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

    // The line (from 1) the last token began on.
    int token_line() {
        for (; counted_ < token_start_ && counted_ < text_.size(); ++counted_)
            if (text_[counted_] == '\n') ++line_;
        return line_;
    }

private:
    void skip_separators() {
        while (!at_end() && is_separator(text_[pos_])) ++pos_;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t token_start_ = 0;
    std::size_t counted_ = 0;  // text before this counted into line_
    int line_ = 1;
};

// The whole names of the settings the first-letter reader takes, and
// kivorec's two of its own.
constexpr const char* key_names[] = {
    "CommPort", "InitString", "PhoneNumber", "TelephoneLine",   "DialRepeatTimes",
    "NoDelay",  "Font",       "LineSpace",   "AsciiSpace",      "Size",
    "Margin",   "TopLine",    "WaitTime",    "BadLinesPercent", "RunOfBadLines",
};

// What the reader makes of `keyword`: the name of the setting it is read
// as, or null when it is passed over.
const char* read_as(const std::string& keyword, const ConfigDialect& dialect) {
    const char first = static_cast<char>(std::toupper(static_cast<unsigned char>(keyword[0])));
    if (first == 'W' && !dialect.reads_wait_time) return nullptr;  // kivorec passes WaitTime over
    if (first == 'T')
        return keyword.size() > 1 && std::toupper(static_cast<unsigned char>(keyword[1])) == 'E' ? "TelephoneLine"
                                                                                                 : "TopLine";
    if (first == 'B') return "BadLinesPercent";
    if (first == 'R') return "RunOfBadLines";
    for (const char* name : key_names)
        if (name[0] == first) return name;
    return nullptr;
}

// True for a setting's whole name, of any reader of the file.
bool is_whole_setting_name(const std::string& keyword) {
    if (is_service_key(keyword) || is_mail_key(keyword) || is_route_key(keyword) || is_sip_key(keyword)) return true;
    for (const char* name : key_names)
        if (same_setting_name(keyword, name)) return true;
    return false;
}

// The note for a keyword that is no setting's whole name; empty for a
// setting, a value left over or a word that begins with no letter (a
// comment's mark).
std::string keyword_note(const std::string& keyword, const ConfigDialect& dialect) {
    if (!std::isalpha(static_cast<unsigned char>(keyword[0]))) return "";
    if (is_whole_setting_name(keyword)) return "";
    std::string shown;
    for (const char c : keyword) shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
    const char* as = read_as(keyword, dialect);
    return shown + " is not a setting; " + (as != nullptr ? std::string("read as ") + as : std::string("ignored"));
}

void read_init_string(FaxConfig& cfg, const ConfigDialect& dialect, Reader& in) {
    if (dialect.init_keeps_cr) {
        std::string value = in.token(config_init_max_with_cr);
        if (value.empty()) return;
        value.push_back('\r');
        copy_text(cfg.init_string, sizeof cfg.init_string, value);
    } else {
        const std::string value = in.token(sizeof cfg.init_string - 1);
        if (!value.empty()) copy_text(cfg.init_string, sizeof cfg.init_string, value);
    }
}

void read_margins(FaxConfig& cfg, const ConfigDialect& dialect, Reader& in) {
    // kivosend and kivorec hold margins in 1/200 inch: only values actually
    // read from the file are doubled, a default is already in those units.
    const int factor = dialect.margin_factor;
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

void read_key(FaxConfig& cfg, const ConfigDialect& dialect, const std::string& keyword, Reader& in) {
    // The fax service's lines are its own: their first letters belong to
    // other keys here (MaxTries is no Margin, FaxPorts no Font); so are
    // the mail lines (MailAllow is no Margin) and the SIP line's (SipServer
    // is no page Size).
    if (is_service_key(keyword) || is_mail_key(keyword) || is_route_key(keyword) || is_sip_key(keyword)) {
        in.rest_of_line(0);
        return;
    }
    switch (std::toupper(static_cast<unsigned char>(keyword[0]))) {
    case 'A': in.integer(cfg.ascii_space); break;
    case 'B':
        if (in.integer(cfg.bad_lines_percent))
            cfg.bad_lines_percent = std::clamp<std::int16_t>(cfg.bad_lines_percent, 0, 100);
        break;
    case 'C': in.integer(cfg.comm_port); break;
    case 'D': in.integer(cfg.dial_repeat_times); break;
    case 'F':
        in.integer(cfg.font_size);
        if (cfg.font_size != 16) cfg.font_size = 24;
        break;
    case 'I': read_init_string(cfg, dialect, in); break;
    case 'L': in.integer(cfg.line_space); break;
    case 'M': read_margins(cfg, dialect, in); break;
    case 'N': {
        const std::string value = in.token(config_keyword_max);
        if (!value.empty()) cfg.no_delay = (value[0] == 'N' || value[0] == 'n') ? 0 : 1;
        break;
    }
    case 'P': copy_text(cfg.phone_number, sizeof cfg.phone_number, in.rest_of_line(phone_len)); break;
    case 'R':
        if (in.integer(cfg.bad_lines_run)) cfg.bad_lines_run = std::max<std::int16_t>(cfg.bad_lines_run, 0);
        break;
    case 'S':
        if (in.integer(cfg.doc_width)) in.integer(cfg.doc_height);
        break;
    case 'T': read_t_key(cfg, keyword, in); break;
    case 'W':
        // kivorec keeps no wait time: the keyword is passed over and its
        // value is then read as a keyword (and ignored).
        if (dialect.reads_wait_time && in.integer(cfg.wait_time))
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

// The settings kivocfg writes, one line each, in the order of a new file.
enum SettingLine : int {
    line_comm_port,
    line_init_string,
    line_phone_number,
    line_telephone_line,
    line_dial_repeat_times,
    line_no_delay,
    line_font,
    line_line_space,
    line_ascii_space,
    line_size,
    line_margin,
    line_top_line,
    line_wait_time,
    setting_lines
};
using SettingMask = std::uint16_t;
static_assert(setting_lines <= 16, "one bit per setting line");

std::string setting_line(const FaxConfig& cfg, int which) {
    char line[96];
    std::string init(cfg.init_string, strnlen(cfg.init_string, sizeof cfg.init_string));
    if (!init.empty() && init.back() == '\r') init.pop_back();
    const std::string phone(cfg.phone_number, strnlen(cfg.phone_number, sizeof cfg.phone_number));
    switch (which) {
    case line_comm_port: std::snprintf(line, sizeof line, "CommPort         %d\n", cfg.comm_port); break;
    case line_init_string: std::snprintf(line, sizeof line, "InitString       %s\n", init.c_str()); break;
    case line_phone_number: std::snprintf(line, sizeof line, "PhoneNumber      %s\n", phone.c_str()); break;
    case line_telephone_line:
        std::snprintf(line, sizeof line, "TelephoneLine    %s\n", cfg.pulse_dial ? "Pulse" : "Tone");
        break;
    case line_dial_repeat_times:
        std::snprintf(line, sizeof line, "DialRepeatTimes  %d\n", cfg.dial_repeat_times);
        break;
    case line_no_delay:
        std::snprintf(line, sizeof line, "NoDelay          %s\n", cfg.no_delay == 1 ? "Yes" : "No");
        break;
    case line_font: std::snprintf(line, sizeof line, "Font             %d\n", cfg.font_size); break;
    case line_line_space: std::snprintf(line, sizeof line, "LineSpace        %d\n", cfg.line_space); break;
    case line_ascii_space: std::snprintf(line, sizeof line, "AsciiSpace       %d\n", cfg.ascii_space); break;
    case line_size:
        std::snprintf(line, sizeof line, "Size             %d        %d\n", cfg.doc_width, cfg.doc_height);
        break;
    case line_margin:
        std::snprintf(line, sizeof line, "Margin           %d        %d\n", cfg.margin_left, cfg.margin_top);
        break;
    case line_top_line: std::snprintf(line, sizeof line, "TopLine          %d\n", cfg.top_line & 7); break;
    default: std::snprintf(line, sizeof line, "WaitTime         %d\n", cfg.wait_time); break;
    }
    return line;
}

// The settings whose values differ between two configurations.
SettingMask settings_differing(const FaxConfig& a, const FaxConfig& b) {
    const auto bit = [](bool differs, int which) { return differs ? SettingMask(1u << which) : SettingMask(0); };
    return static_cast<SettingMask>(
        bit(a.comm_port != b.comm_port, line_comm_port) |
        bit(std::strcmp(a.init_string, b.init_string) != 0, line_init_string) |
        bit(std::memcmp(a.phone_number, b.phone_number, sizeof a.phone_number) != 0, line_phone_number) |
        bit(a.pulse_dial != b.pulse_dial, line_telephone_line) |
        bit(a.dial_repeat_times != b.dial_repeat_times, line_dial_repeat_times) |
        bit(a.no_delay != b.no_delay, line_no_delay) | bit(a.font_size != b.font_size, line_font) |
        bit(a.line_space != b.line_space, line_line_space) | bit(a.ascii_space != b.ascii_space, line_ascii_space) |
        bit(a.doc_width != b.doc_width || a.doc_height != b.doc_height, line_size) |
        bit(a.margin_left != b.margin_left || a.margin_top != b.margin_top, line_margin) |
        bit(a.top_line != b.top_line, line_top_line) | bit(a.wait_time != b.wait_time, line_wait_time));
}

// A configuration that differs from `first` in every setting kivocfg writes.
FaxConfig differing_in_every_setting(const FaxConfig& first) {
    FaxConfig second = first;
    second.comm_port = static_cast<std::int16_t>(first.comm_port + 1);
    copy_text(second.init_string, sizeof second.init_string, "-");
    copy_text(second.phone_number, sizeof second.phone_number, "-");
    second.pulse_dial = first.pulse_dial == 0 ? 1 : 0;
    second.dial_repeat_times = static_cast<std::int16_t>(first.dial_repeat_times + 1);
    second.no_delay = first.no_delay == 0 ? 1 : 0;
    second.font_size = first.font_size == 16 ? 24 : 16;
    second.line_space = static_cast<std::int16_t>(first.line_space + 1);
    second.ascii_space = static_cast<std::int16_t>(first.ascii_space + 1);
    second.doc_width = static_cast<std::int16_t>(first.doc_width + 1);
    second.doc_height = static_cast<std::int16_t>(first.doc_height + 1);
    second.margin_left = static_cast<std::int16_t>(first.margin_left + 1);
    second.margin_top = static_cast<std::int16_t>(first.margin_top + 1);
    second.top_line = static_cast<std::int16_t>(first.top_line ^ 1);
    second.wait_time = static_cast<std::int16_t>(first.wait_time + 1);
    return second;
}

// The settings kivocfg reads from one line of the file, found by the reader
// itself: the line is read into two configurations that differ in every
// setting, and a setting the line gives a value changes in at least one.
// A line that gives no value (a comment, another tool's key) sets none.
SettingMask settings_set_by(std::string_view line) {
    const FaxConfig first = config_defaults(setup_config);
    const FaxConfig second = differing_in_every_setting(first);
    FaxConfig read_first = first;
    FaxConfig read_second = second;
    config_parse(read_first, setup_config, line);
    config_parse(read_second, setup_config, line);
    return static_cast<SettingMask>(settings_differing(first, read_first) | settings_differing(second, read_second));
}

// The comment at the end of a setting's line: from a '#' that begins a
// word to the end (a CR dropped); empty when there is none.
std::string_view trailing_comment(std::string_view line) {
    for (std::size_t i = 1; i < line.size(); ++i) {
        if (line[i] != '#' || !is_separator(line[i - 1])) continue;
        std::string_view comment = line.substr(i);
        while (!comment.empty() && is_separator(comment.back())) comment.remove_suffix(1);
        return comment;
    }
    return {};
}

}  // namespace

std::string program_directory(const char* argv0) { return directory_of(program_path(argv0)); }

std::string directory_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    return std::string(path.substr(0, slash + 1));
}

std::string config_path(const std::string& dir) { return dir + "kivo.cfg"; }

FaxConfig config_defaults(const ConfigDialect& dialect) {
    FaxConfig cfg;
    copy_text(cfg.init_string, sizeof cfg.init_string, dialect.default_init);
    copy_text(cfg.phone_number, sizeof cfg.phone_number, dialect.default_phone);
    if (dialect.default_margin != 0) {
        cfg.margin_left = dialect.default_margin;
        cfg.margin_top = dialect.default_margin;
    }
    return cfg;
}

void config_parse(FaxConfig& cfg, const ConfigDialect& dialect, std::string_view text,
                  std::vector<std::string>* notes) {
    Reader in(text);
    while (true) {
        const std::string keyword = in.token(config_keyword_max);
        if (keyword.empty()) break;
        // No key begins with '#': one there starts a comment, to the end
        // of its line, so that words of prose set nothing.
        if (is_comment_word(keyword)) {
            in.rest_of_line(0);
            continue;
        }
        if (notes != nullptr) {
            const std::string note = keyword_note(keyword, dialect);
            if (!note.empty()) notes->push_back("line " + std::to_string(in.token_line()) + ": " + note);
        }
        read_key(cfg, dialect, keyword, in);
    }
}

std::vector<std::string> config_errors(const ConfigDialect& dialect, std::string_view text) {
    std::vector<std::string> errors;
    FaxConfig scratch = config_defaults(dialect);
    Reader in(text);
    std::string last_key;
    int last_line = 0;
    while (true) {
        const std::string keyword = in.token(config_keyword_max);
        if (keyword.empty()) break;
        const int line = in.token_line();
        if (is_comment_word(keyword)) {
            in.rest_of_line(0);
            continue;
        }
        if (!is_whole_setting_name(keyword)) {
            // A word the key before it on the line did not take, or a line
            // that begins with no setting's name.
            const std::string word = printable_setting(keyword);
            errors.push_back("line " + std::to_string(line) + ": " +
                             (line == last_line ? last_key + " does not take " + word : word + " is not a setting"));
            in.rest_of_line(0);
            last_line = 0;
            continue;
        }
        last_key = keyword;
        last_line = line;
        read_key(scratch, dialect, keyword, in);
    }
    return errors;
}

int config_read(FaxConfig& cfg, const ConfigDialect& dialect, const std::string& path) {
    std::string text;
    if (!read_file(path, text)) return 1;
    std::vector<std::string> notes;
    config_parse(cfg, dialect, text, &notes);
    // A program that reads the file twice (kivod, as sender and receiver)
    // says what is wrong with it once.
    static std::mutex noted_mutex;
    static std::set<std::string> noted;
    const std::lock_guard<std::mutex> lock(noted_mutex);
    if (!notes.empty() && noted.insert(path).second) {
        for (const std::string& note : notes) std::fprintf(stderr, "%s %s\n", path.c_str(), note.c_str());
        std::fflush(stderr);
    }
    return 0;
}

int config_load(FaxConfig& cfg, const ConfigDialect& dialect, const std::string& program_dir, const ConfigEnv& env,
                ConfigSearch* search) {
    const ConfigSearch found = config_locate(config_candidates(program_dir, env), config_probe);
    if (search != nullptr) *search = found;
    return !found.found.empty() && config_read(cfg, dialect, found.found) == 0 ? 0 : 1;
}

int config_save_to(const FaxConfig& cfg, const std::string& path) {
    // The lines of the file already there that are not settings stay where
    // they are; a file that cannot be read counts as empty.
    std::string old_text;
    if (!read_file(path, old_text)) old_text.clear();
    // Written beside the old file and renamed over it when complete, so a
    // save that fails half-way leaves the old settings whole.
    OutputFile out;
    std::string error;
    if (!out.open(path, error)) {
        std::printf("%s configuration file can not be created!\n", path.c_str());
        return 0;
    }
    const std::string text = config_text(cfg, old_text);
    std::fwrite(text.data(), 1, text.size(), out.file());
    if (!out.commit(error)) {
        std::printf("%s configuration file can not be created!\n", path.c_str());
        return 0;
    }
    return 1;
}

std::string config_text(const FaxConfig& cfg, std::string_view old_text) {
    std::string out;
    SettingMask written = 0;
    const auto put = [&](SettingMask wanted) {
        for (int which = 0; which < setting_lines; ++which) {
            const auto bit = static_cast<SettingMask>(1u << which);
            if ((wanted & bit) == 0 || (written & bit) != 0) continue;
            out += setting_line(cfg, which);
            written = static_cast<SettingMask>(written | bit);
        }
    };
    std::size_t pos = 0;
    while (pos < old_text.size()) {
        const std::size_t end = std::min(old_text.find('\n', pos), old_text.size());
        const std::string_view line = old_text.substr(pos, end - pos);
        pos = end + 1;
        // A setting's first line takes its new value; a later line that
        // would set it again is dropped, as the reader would let it win.
        const SettingMask sets = settings_set_by(line);
        if (sets == 0) {
            out.append(line);
            out.push_back('\n');
        } else {
            const std::size_t before = out.size();
            put(sets);
            // A comment after the values stays after the new ones (not
            // after PhoneNumber, whose value is the rest of its line).
            const std::string_view comment = trailing_comment(line);
            if (out.size() > before && !comment.empty() && (sets & (1u << line_phone_number)) == 0)
                out.insert(out.size() - 1, "  " + std::string(comment));
        }
    }
    put(static_cast<SettingMask>((1u << setting_lines) - 1));
    return out;
}

}  // namespace kivo

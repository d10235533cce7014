/*
 * Turns the command line into Options from one table of rows, each with a long name, a letter,
 * whether it takes a value, an apply function and a message for a wrong value. getopt_tables
 * builds getopt_long's letter string and long option array from the rows once. parse_options looks
 * up each letter getopt_long returns, applies that row, and afterwards checks the options that
 * only fail in combination. The TIFF and directory checks are separate functions that main calls
 * once the far end is known.
 */
#include "line/options.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <iterator>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

#include "coding/page_geometry.h"

namespace kivo::line {

namespace {

// Printed with fputs, so the "%d" in the text reaches the user as it stands and is not read as a
// format.
const char usage_text[] =
    "Usage: kivoline [OPTION]... FAR-END\n"
    "A software phone line: fax modems on pseudo-terminals and a far end.\n"
    "Far end (one of):\n"
    "  -r, --receive FILE    a fax machine that answers modem A's call and\n"
    "                        receives into FILE (TIFF; %d in FILE: the call's\n"
    "                        number, a file per call)\n"
    "  -s, --send FILE       a fax machine that calls modem A and sends FILE (TIFF)\n"
    "  -p, --pair            modem B on a second pseudo-terminal; a dial on one\n"
    "                        rings the other\n"
    "  -2, --class2 FILE     modem A is a Class 2 modem; the far end decodes the\n"
    "                        pages into FILE (TIFF)\n"
    "Options:\n"
    "  -l, --link PATH       link modem A's device to PATH\n"
    "  -L, --link-b PATH     link modem B's device to PATH (--pair)\n"
    "  -o, --outcome WHAT    answer (default), busy, no-answer, no-dialtone,\n"
    "                        hangup-after-b, hangup-in-page (--send: 1.5 s\n"
    "                        into page 1; --receive: in the page --cut-page\n"
    "                        names); a list such as\n"
    "                        busy,no-answer gives each call its own outcome,\n"
    "                        the last one for every further call\n"
    "  -c, --calls N         --send: the far end calls N times, each call 5 s\n"
    "                        after the last one is over (default 1)\n"
    "  -P, --cut-page N      --receive with hangup-in-page: the far end hangs up\n"
    "                        during page N (default 1)\n"
    "  -n, --noise DBM0      white noise on the line at this level (e.g. -30)\n"
    "  -S, --seed N          another draw of that noise (default 0: the same\n"
    "                        noise every run)\n"
    "  -d, --delay MS        one-way line delay in ms (default 40)\n"
    "  -i, --ident TEXT      the far fax machine's identifier (default kivoline)\n"
    "  -m, --modems LIST     the far fax machine's modulations, from v27,v29,v17\n"
    "                        (default all three)\n"
    "  -1, --one-d           the far fax machine codes one-dimensionally only\n"
    "                        (default: two-dimensional coding where offered)\n"
    "  -e, --ecm             the far fax machine offers and uses error correction\n"
    "  -6, --t6              ... and T.6 coding with it (implies --ecm)\n"
    "  -b, --bad N,...       Class 2: page transmissions the far end finds bad\n"
    "  -t, --retrain N,...   Class 2: page transmissions answered good, retrain\n"
    "  -k, --keep            stay up when the program closes the port\n"
    "  -v, --verbose         more log lines on standard error (repeat for more)\n"
    "  -q, --quiet           only errors and the summary\n"
    "  -h, --help            show this help\n"
    "Ends when the program that opened the port closes it, or on SIGINT/SIGTERM,\n"
    "with a summary line; exit status 0 when the far end's fax call ended well.\n"
    "The manual page tells more: man kivoline\n";

bool parse_outcome(const std::string& text, Outcome& outcome) {
    // Names must match exactly and case counts; an unknown name leaves outcome untouched and
    // returns false.
    static const std::pair<const char*, Outcome> names[] = {{"answer", Outcome::answer},
                                                            {"busy", Outcome::busy},
                                                            {"no-answer", Outcome::no_answer},
                                                            {"no-dialtone", Outcome::no_dialtone},
                                                            {"hangup-after-b", Outcome::hangup_after_b},
                                                            {"hangup-in-page", Outcome::hangup_in_page}};
    for (const auto& [name, value] : names) {
        if (text == name) {
            outcome = value;
            return true;
        }
    }
    return false;
}

// One outcome, or a comma-separated list of them, one per call placed.
bool parse_outcomes(const std::string& text, Options& o) {
    // Clearing first makes a repeated --outcome replace the earlier list instead of adding to it;
    // o.outcome is overwritten as well.
    o.later_outcomes.clear();
    std::size_t i = 0;
    bool first = true;
    // Because the loop runs while i <= size, an empty text or an empty field after a comma is
    // parsed as a name and fails, so "busy," is refused. With "busy,no-answer,answer", outcome
    // becomes busy and later_outcomes holds no-answer then answer; the loop stops when i reaches
    // size + 1.
    while (i <= text.size()) {
        std::size_t end = text.find(',', i);
        if (end == std::string::npos) end = text.size();
        Outcome outcome{};
        if (!parse_outcome(text.substr(i, end - i), outcome)) return false;
        if (first)
            o.outcome = outcome;
        else
            o.later_outcomes.push_back(outcome);
        first = false;
        i = end + 1;
    }
    return true;
}

// errno is cleared so that only this call's overflow is seen. end must move past at least one
// digit and reach the terminator, so "" and "12x" fail; strtol skips leading spaces, so " 5"
// passes. The bounds are inclusive: --delay 2000 passes and 2001 fails.
bool parse_int(const char* text, long low, long high, long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}

bool parse_modems(const std::string& text, int& modems) {
    // The mask is built from scratch on each --modems: "v27,v17" gives 5 and "v29" gives 2. A
    // repeated name changes nothing, and an empty name, as in "" or "v29,", fails.
    modems = 0;
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t end = text.find(',', i);
        if (end == std::string::npos) end = text.size();
        const std::string name = text.substr(i, end - i);
        if (name == "v27")
            modems |= 1;
        else if (name == "v29")
            modems |= 2;
        else if (name == "v17")
            modems |= 4;
        else
            return false;
        i = end + 1;
    }
    return true;
}

// The set is not cleared, so repeated --bad or --retrain options add up and duplicates count once;
// each number must be 1 to 10000.
bool parse_list(const std::string& text, std::set<int>& into) {
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t end = text.find(',', i);
        if (end == std::string::npos) end = text.size();
        long n = 0;
        if (!parse_int(text.substr(i, end - i).c_str(), 1, 10000, n)) return false;
        into.insert(static_cast<int>(n));
        i = end + 1;
    }
    return true;
}

// Sets the far end; a second one is a mistake.
template <Mode mode>
bool set_far_end(Options& o, const char* file) {
    // Any second far end fails with "choose one far end", even the same one given twice.
    if (o.mode != Mode::none) return false;
    o.mode = mode;
    // --pair takes no value, so its optarg is null and the file is left as it was.
    if (file != nullptr) o.file = file;
    return true;
}

// Reads a whole number from low to high into field.
template <auto field, long low, long high>
bool set_number(Options& o, const char* text) {
    long n = 0;
    if (!parse_int(text, low, high, n)) return false;
    // The bounds lie within int, so the cast keeps the value.
    o.*field = static_cast<int>(n);
    return true;
}

// Sets a flag that takes no value.
template <bool Options::*flag>
bool set_flag(Options& o, const char*) {
    // The value is ignored; giving the flag twice changes nothing.
    o.*flag = true;
    return true;
}

// One command-line option: its names, whether it takes a value, what it
// does, and the message when the value is wrong (followed by the value
// when it ends in ": ").
struct OptionRow {
    const char* name;
    // getopt_long returns the letter for the long name too, so both spellings reach the same row.
    char letter;
    bool takes_value;
    bool (*apply)(Options& o, const char* value);  // nullptr: show the help
    // Empty for options whose apply never fails.
    const char* mistake;
};

// The lookup in parse_options goes by letter, so each row needs its own letter; the row order only
// sets the order of the letter string.
const OptionRow option_rows[] = {
    {"receive", 'r', true, set_far_end<Mode::receive>, "choose one far end"},
    {"send", 's', true, set_far_end<Mode::send>, "choose one far end"},
    {"pair", 'p', false, set_far_end<Mode::pair>, "choose one far end"},
    {"class2", '2', true, set_far_end<Mode::class2>, "choose one far end"},
    {"link", 'l', true,
     [](Options& o, const char* v) {
         o.link_a = v;
         return true;
     },
     ""},
    {"link-b", 'L', true,
     [](Options& o, const char* v) {
         o.link_b = v;
         return true;
     },
     ""},
    {"outcome", 'o', true, [](Options& o, const char* v) { return parse_outcomes(v, o); }, "unknown outcome: "},
    {"noise", 'n', true,
     [](Options& o, const char* v) {
         // Only whole dBm0 values pass, so "-30.5" fails; setting the optional value is what turns
         // noise on.
         long n = 0;
         if (!parse_int(v, -90, 0, n)) return false;
         o.noise = static_cast<float>(n);
         return true;
     },
     "noise level must be -90 to 0 dBm0: "},
    {"seed", 'S', true, set_number<&Options::noise_seed, 0, 1000000>, "seed must be 0 to 1000000: "},
    {"delay", 'd', true, set_number<&Options::delay_ms, 0, 2000>, "delay must be 0 to 2000 ms: "},
    {"ident", 'i', true,
     [](Options& o, const char* v) {
         // strlen counts bytes, so the limit of 20 is in bytes.
         if (std::strlen(v) > 20) return false;
         o.ident = v;
         return true;
     },
     "the identifier has at most 20 characters"},
    {"modems", 'm', true, [](Options& o, const char* v) { return parse_modems(v, o.far_modems); },
     "expected modulations like v27,v29: "},
    {"one-d", '1', false, set_flag<&Options::far_one_d>, ""},
    {"ecm", 'e', false, set_flag<&Options::far_ecm>, ""},
    {"t6", '6', false, set_flag<&Options::far_t6>, ""},
    {"bad", 'b', true, [](Options& o, const char* v) { return parse_list(v, o.bad); },
     "expected page numbers like 1,3: "},
    {"retrain", 't', true, [](Options& o, const char* v) { return parse_list(v, o.retrain); },
     "expected page numbers like 1,3: "},
    {"calls", 'c', true, set_number<&Options::calls, 1, 1000>, "calls must be 1 to 1000: "},
    {"cut-page", 'P', true, set_number<&Options::cut_page, 1, 1000>, "the page to cut must be 1 to 1000: "},
    {"keep", 'k', false, set_flag<&Options::keep>, ""},
    {"verbose", 'v', false,
     [](Options& o, const char*) {
         // Each -v adds one, and -q sets the level back to log_error, so order counts: "-q -v"
         // ends at log_call and "-v -q" at log_error.
         ++o.verbosity;
         return true;
     },
     ""},
    {"quiet", 'q', false,
     [](Options& o, const char*) {
         o.verbosity = log_error;
         return true;
     },
     ""},
    {"help", 'h', false, nullptr, ""},
};

// Returns 2, the usage-error status that main passes on as its exit status.
int fail(const std::string& message) {
    std::fprintf(stderr, "kivoline: %s\nTry 'kivoline --help'.\n", message.c_str());
    return 2;
}

// What getopt_long needs, made from the rows.
struct GetoptTables {
    std::string letters;
    std::vector<option> long_options;
    // Tells parse_options whether a '?' from getopt_long came from a missing value rather than an
    // unknown option.
    std::string taking_value;  // the letters of options that take a value
};

GetoptTables getopt_tables() {
    GetoptTables t;
    for (const OptionRow& row : option_rows) {
        t.letters += row.letter;
        if (row.takes_value) {
            // A ':' after a letter marks a required value, as getopt expects, so the string begins
            // "r:s:p2:l:".
            t.letters += ':';
            t.taking_value += row.letter;
        }
        // With a null flag pointer, getopt_long returns val, the row's letter, for the long name
        // too.
        t.long_options.push_back({row.name, row.takes_value ? required_argument : no_argument, nullptr, row.letter});
    }
    // The zero entry marks the end of the array, as getopt_long requires.
    t.long_options.push_back({nullptr, 0, nullptr, 0});
    return t;
}

// A combination of options that does not go together: its message, or
// nullptr.
const char* combination_mistake(const Options& o) {
    auto any_later = [&](Outcome x) {
        return std::find(o.later_outcomes.begin(), o.later_outcomes.end(), x) != o.later_outcomes.end();
    };
    // The checks run in this order and the first one that fails gives the message, so a missing
    // far end is reported before anything else.
    if (o.mode == Mode::none) return "choose a far end: --receive, --send, --pair or --class2";
    if (!o.link_b.empty() && o.mode != Mode::pair) return "--link-b needs --pair";
    // A list gives later calls their own outcomes, so it needs more than one call. --class2 places
    // none, and --send with one call places only one; modem A may dial any number of times with
    // --receive or --pair.
    if (!o.later_outcomes.empty() && (o.mode == Mode::class2 || (o.mode == Mode::send && o.calls == 1)))
        return "a list of outcomes needs --receive, --pair or --send with --calls";
    if (o.calls > 1 && o.mode != Mode::send) return "--calls needs --send";
    // Only --send and --receive have pages to cut a call in.
    if (o.mode != Mode::send && o.mode != Mode::receive &&
        (o.outcome == Outcome::hangup_in_page || any_later(Outcome::hangup_in_page)))
        return "hangup-in-page needs --send or --receive";
    if (o.mode == Mode::pair && (o.outcome == Outcome::hangup_after_b || any_later(Outcome::hangup_after_b)))
        return "hangup-after-b needs a far fax machine, not --pair";
    if ((!o.bad.empty() || !o.retrain.empty()) && o.mode != Mode::class2) return "--bad and --retrain need --class2";
    return nullptr;
}

}  // namespace

int parse_options(int argc, char** argv, Options& o) {
    // Static, so the tables are built once and their strings and array stay alive for every
    // getopt_long call.
    static const GetoptTables tables = getopt_tables();
    // getopt_long returns '?' for an unknown option and for a missing value alike; no row has that
    // letter, so both reach the message below.
    opterr = 0;  // the messages below say it in one line
    int c;
    while ((c = getopt_long(argc, argv, tables.letters.c_str(), tables.long_options.data(), nullptr)) != -1) {
        const auto row = std::find_if(std::begin(option_rows), std::end(option_rows),
                                      [c](const OptionRow& r) { return r.letter == c; });
        if (row == std::end(option_rows)) {
            // optopt holds the letter that failed, and 0 for an unknown long option; a letter that
            // takes a value means its value was missing.
            const bool missing =
                optopt != 0 && tables.taking_value.find(static_cast<char>(optopt)) != std::string::npos;
            // argv[optind - 1] is the word getopt_long has just stepped past, so the message names
            // what the user typed.
            return fail(std::string(missing ? "missing value for an option: " : "unknown option: ") + argv[optind - 1]);
        }
        if (row->apply == nullptr) {
            // The help row has no apply; the text goes to standard output and -1 makes main exit
            // with 0 without running.
            std::fputs(usage_text, stdout);
            return -1;
        }
        if (!row->apply(o, optarg)) {
            const std::string mistake = row->mistake;
            // A message ending in ": " gets the value added: "--delay 3000" gives "delay must be 0
            // to 2000 ms: 3000".
            return fail(mistake.ends_with(": ") ? mistake + optarg : mistake);
        }
    }
    // Any word left once the options are parsed is refused, since every far end takes its file as
    // an option value.
    if (optind < argc) return fail(std::string("unexpected argument: ") + argv[optind]);
    if (const char* mistake = combination_mistake(o)) return fail(mistake);
    return 0;
}

// The far end reads the file to send with the fax engine, which takes
// one-bit images of a fax page width; anything else fails only in the call.
bool check_file_to_send(const std::string& file) {
    // With no handlers set, libtiff prints nothing for this process and the log line below stands
    // alone.
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
    TIFF* tiff = TIFFOpen(file.c_str(), "r");
    if (tiff == nullptr) {
        log_line(log_error, "%s: cannot read it as a TIFF file", file.c_str());
        return false;
    }
    uint32_t width = 0;
    uint16_t bits = 1;
    // A missing width tag leaves 0, which fails the check; a missing bits tag gives libtiff's
    // default of 1.
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFClose(tiff);
    // Only the first directory is checked: one bit per sample and a width of scan_line_dots or one
    // of the two other listed widths.
    if (bits != 1 || (width != scan_line_dots && width != 2048 && width != 2432)) {
        log_line(log_error, "%s: not a fax image (one bit per pel, 1728 pels wide)", file.c_str());
        return false;
    }
    return true;
}

// The received pages go into file: its directory must take it.
bool check_file_to_write(const std::string& file) {
    // The directory keeps its slash: "out/page.tif" gives "out/", "/page.tif" gives "/", and a
    // bare name gives ".".
    std::string dir = file.find('/') == std::string::npos ? "." : file.substr(0, file.rfind('/') + 1);
    // Only write access to the directory is tested, not the file itself; errno from access names
    // the reason in the message.
    if (::access(dir.c_str(), W_OK) != 0) {
        log_line(log_error, "%s: cannot write there: %s", file.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace kivo::line

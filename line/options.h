// kivoline's command line.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "line/log.h"
#include "line/outcome.h"

namespace kivo::line {

enum class Mode { none, receive, send, pair, class2 };

struct Options {
    Mode mode = Mode::none;
    std::string file;
    std::string link_a;
    std::string link_b;
    Outcome outcome = Outcome::answer;    // of the first call
    std::vector<Outcome> later_outcomes;  // of the calls after it (a list given)
    int calls = 1;                        // --send: calls the far end places
    int cut_page = 1;                     // --receive, hangup-in-page: the page cut
    std::optional<float> noise;
    int noise_seed = 0;  // another draw of the same noise
    int delay_ms = 40;
    std::string ident = "kivoline";
    // The far fax machine's modulations: bits of v27ter (1), v29 (2), v17 (4).
    int far_modems = 7;
    bool far_one_d = false;  // the far fax machine codes one-dimensionally only
    bool far_ecm = false;    // it offers and uses error correction
    bool far_t6 = false;     // it offers and uses T.6 coding (with error correction)
    std::set<int> bad;
    std::set<int> retrain;
    bool keep = false;
    int verbosity = log_call;
};

// Fills o from the command line. Returns 0 to go on, -1 after --help, or the
// exit status of a usage error (its message printed).
int parse_options(int argc, char** argv, Options& o);

// Checks the far end's file before the line starts; false with a message.
bool check_file_to_send(const std::string& file);
bool check_file_to_write(const std::string& file);

}  // namespace kivo::line

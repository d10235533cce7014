// What happens to a call the modem places, chosen on the command line.
#pragma once

namespace kivo::line {

enum class Outcome {
    answer,          // the far end answers
    busy,            // "BUSY"
    no_answer,       // rings until the modem's wait-for-carrier time is over
    no_dialtone,     // "NO DIALTONE"
    hangup_after_b,  // the far end hangs up once the parameters are agreed
    hangup_in_page,  // the far end hangs up a few seconds into the first page
};

}  // namespace kivo::line

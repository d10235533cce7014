/*
 * Turns a child's exit status back into a SendStage, accepting only the ten values the enum names.
 */
#include "send/send_stage.h"

namespace kivo {

bool stage_of_status(int status, SendStage& stage) {
    switch (status) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 10:
    case 11:
    case 12: stage = static_cast<SendStage>(status); return true;
    default: return false;
    }
}

}  // namespace kivo

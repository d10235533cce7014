// Minimal service: only the font request (the presence check) so far.
#include "platform/palmtop.h"

#include <cstdlib>
#include <initializer_list>

namespace kivo {

namespace {

// A screen is there when a display is set or a headless screen is configured.
bool screen_available() {
    for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY", "KIVO_KEYS", "KIVO_SCREEN_DUMP"}) {
        const char* v = std::getenv(var);
        if (v != nullptr && *v != '\0') return true;
    }
    return false;
}

}  // namespace

void palmtop_service(PalmtopRegs& regs) {
    const int function = regs.ax >> 8;
    if (function == 0x10) {
        regs.ax = screen_available() && regs.cx == 0x0A0B ? 8 : 0;
        regs.dx = 0;
    }
}

}  // namespace kivo

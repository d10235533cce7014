// The palmtop graphics service (software interrupt 5Fh on the palmtop), as
// a stand-in: a 640 x 200 one-bit screen shown in a window or kept headless.
// Callers fill the registers as for the interrupt; the service answers in
// them. Function number in AH.
#pragma once

#include <cstdint>

namespace kivo {

struct PalmtopRegs {
    std::uint16_t ax = 0;
    std::uint16_t bx = 0;
    std::uint16_t cx = 0;
    std::uint16_t dx = 0;
    const char* text = nullptr;  // ES:DI for function 0Fh (draw text)
    const void* font = nullptr;  // ES:DI for function 11h; DX:AX of 10h
};

// Calls the service. Function 10h with CX = 0A0Bh returns AX = 8 when the
// service is present (a display, or a headless screen is configured).
void palmtop_service(PalmtopRegs& regs);

}  // namespace kivo

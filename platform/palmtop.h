// The palmtop graphics service (software interrupt 5Fh on the palmtop), as
// a stand-in: a 640 x 200 one-bit screen shown in a window or kept headless.
// Callers fill the registers as for the interrupt; the service answers in
// them. Function number in AH.
//
// Functions: 00h AL=06h graphics mode (screen cleared); 05h rectangle from
// the current position to (CX, DX), AL=0 outline, 1 filled, both corners
// included; 08h current position (CX, DX); 09h colour AL (0 paper, 1 ink);
// 0Ah rule AL (0 replace, 3 exclusive or); 0Bh line pattern CX; 0Fh text at
// (CX, DX) from `text`, cells 10 pixels apart and 11 high; 10h with
// CX=0A0Bh: the 10 x 11 font, AX=8 and the font in `font` (AX=0 when no
// screen is available); 11h: make `font` the current text font.
//
// The screen is shown in an SDL2 window when a display is there. Headless
// (tests, scripts): KIVO_KEYS gives the keys, either directly or as @FILE
// naming a file that holds them (see palmtop_keys.h for the names), and
// KIVO_SCREEN_DUMP names an image file (.png, otherwise PBM) that receives
// the screen when graphics mode ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/palmtop_geometry.h"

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

// One byte of unechoed keyboard input while the graphics screen is up, as
// DOS gives it: 0 followed by the scan code for an extended key. Waits for
// a key; a closed window or an exhausted key script reads as F9 (quit), so
// a script that stops early cannot leave the program waiting.
int palmtop_read_key();

// What the video BIOS mode 3 does to the graphics screen: the window is
// closed and the dump image (if one is configured) is written.
void palmtop_text_mode();

// The drawing state the service keeps between calls.
struct PalmtopState {
    int x = 0;
    int y = 0;
    int colour = 1;
    int rule = 0;
    std::uint16_t pattern = 0xFFFF;
    bool graphics = false;
};
PalmtopState palmtop_state();

// True where the pixel shows ink.
bool palmtop_pixel(int x, int y);

// Keys for the headless screen, in the notation of KIVO_KEYS; replaces any
// keys still waiting. Returns false (with a message in error) for a bad
// script, which then reads as F9.
bool palmtop_set_keys(std::string_view script, std::string& error);

// Writes the screen as an image: PNG when the name ends in ".png", else a
// binary PBM. Ink is black. Returns false when the file cannot be written.
bool palmtop_write_image(const std::string& path);

}  // namespace kivo

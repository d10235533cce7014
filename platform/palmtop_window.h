// The window of the palmtop screen (SDL2), used by the graphics service.
// Without SDL2 the window is never available.
#pragma once

#include <cstdint>

namespace kivo {

// A window can be opened (the video system starts).
bool palmtop_window_available();
bool palmtop_window_open();
void palmtop_window_close();
// The framebuffer (one byte per pixel, 1 = ink) has been drawn on.
void palmtop_window_mark_changed();
// Shows the framebuffer now.
void palmtop_window_show(const std::uint8_t* pixels);
// Shows the framebuffer when it changed and waits for the next key byte,
// as the DOS keyboard read gives it. Closing the window reads as F9.
int palmtop_window_read_key(const std::uint8_t* pixels);

}  // namespace kivo

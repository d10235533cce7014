// What the palmtop window's module gives the program that loads it: one
// table of functions, looked up by one C name. The module (built from
// palmtop_window_sdl.cpp) is the only part of kivo that links SDL2, so that
// the programs run where SDL2 is not installed; the window is then absent.
#pragma once

#include <cstdint>

namespace kivo {

// Raised whenever the table changes: a module of another version is not used.
inline constexpr int palmtop_window_module_version = 1;
// The module's file, beside the program (a build tree) or in lib/kivo/
// under the program's prefix (an installation).
inline constexpr const char* palmtop_window_module_file = "kivo-palmtop-window.so";
inline constexpr const char* palmtop_window_module_dir = "../lib/kivo";
inline constexpr const char* palmtop_window_module_symbol = "kivo_palmtop_window_module";

// The functions of palmtop_window.h, as the module implements them.
struct PalmtopWindowModule {
    int version;
    bool (*available)();
    bool (*open)();
    void (*close)();
    void (*mark_changed)();
    void (*show)(const std::uint8_t* pixels);
    int (*read_key)(const std::uint8_t* pixels);
};

}  // namespace kivo

extern "C" const kivo::PalmtopWindowModule* kivo_palmtop_window_module();

// The palmtop graphics service: a one-bit framebuffer with the drawing
// state of the service, its text font, and the key input of the screen.
#include "platform/palmtop.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <utility>
#include <vector>

#include "platform/palmtop_font.h"
#include "platform/palmtop_keys.h"
#include "platform/palmtop_window.h"

namespace kivo {

namespace {

constexpr int key_f9_scan = 67;

struct Service {
    std::array<std::uint8_t, palmtop_width * palmtop_height> pixels{};  // 1 = ink
    PalmtopState state;
    const std::uint16_t (*font)[palmtop_font_height] = palmtop_font;
    bool window = false;         // the screen is shown in a window
    bool script_loaded = false;  // keys come from a script
    std::deque<std::uint8_t> keys;
    bool script_failed = false;  // a bad script reads as quit
    bool quit_pending = false;   // second byte of the F9 sent for the end of input
};

Service& service() {
    static Service s;
    return s;
}

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

bool env_any(std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (env(name) != nullptr) return true;
    return false;
}

// Loads KIVO_KEYS once, unless a test has set the keys itself.
void load_key_script() {
    Service& s = service();
    if (s.script_loaded) return;
    const char* value = env("KIVO_KEYS");
    if (value == nullptr) return;
    std::string script = value;
    if (script[0] == '@') {
        std::FILE* f = std::fopen(script.c_str() + 1, "rb");
        if (f == nullptr) {
            std::fprintf(stderr, "Cannot read the key script %s\n", script.c_str() + 1);
            s.script_loaded = true;
            s.script_failed = true;
            return;
        }
        script.clear();
        char buf[512];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) script.append(buf, n);
        std::fclose(f);
    }
    std::string error;
    if (!palmtop_set_keys(script, error)) std::fprintf(stderr, "KIVO_KEYS: %s\n", error.c_str());
}

// A headless screen is configured (keys or a dump image).
bool headless_configured() { return service().script_loaded || env_any({"KIVO_KEYS", "KIVO_SCREEN_DUMP"}); }

// A window is wanted when keys come from it, or when a video driver is named
// explicitly (SDL's dummy driver in CI, or to watch a script run).
bool window_wanted() {
    load_key_script();
    if (!service().script_loaded) return true;
    return env("SDL_VIDEODRIVER") != nullptr;
}

bool screen_available() {
    if (headless_configured()) return true;
    if (!env_any({"DISPLAY", "WAYLAND_DISPLAY"})) return false;
    return palmtop_window_available();
}

void plot(int x, int y) {
    Service& s = service();
    if (x < 0 || y < 0 || x >= palmtop_width || y >= palmtop_height) return;
    std::uint8_t& p = s.pixels[static_cast<std::size_t>(y * palmtop_width + x)];
    if (s.state.rule == 3)
        p ^= static_cast<std::uint8_t>(s.state.colour & 1);
    else
        p = static_cast<std::uint8_t>(s.state.colour & 1);
}

// Line pattern: bit 15 first, one bit per pixel along the line.
bool pattern_bit(int step) { return (service().state.pattern >> (15 - (step & 15))) & 1; }

void draw_rect(int x1, int y1, int x2, int y2, bool filled) {
    if (x1 > x2) std::swap(x1, x2);
    if (y1 > y2) std::swap(y1, y2);
    if (filled) {
        for (int y = y1; y <= y2; ++y)
            for (int x = x1; x <= x2; ++x) plot(x, y);
        return;
    }
    // Each pixel of the outline once, so that exclusive or undoes itself
    // also for one-pixel lines.
    int step = 0;
    for (int x = x1; x <= x2; ++x, ++step)
        if (pattern_bit(step)) plot(x, y1);
    if (y2 > y1) {
        for (int y = y1 + 1; y <= y2; ++y, ++step)
            if (pattern_bit(step)) plot(x2, y);
        if (x2 > x1)
            for (int x = x2 - 1; x >= x1; --x, ++step)
                if (pattern_bit(step)) plot(x, y2);
        if (x2 > x1)
            for (int y = y2 - 1; y > y1; --y, ++step)
                if (pattern_bit(step)) plot(x1, y);
    }
}

// Text: each cell is drawn whole with replace (paper around the glyph),
// only the glyph's ink with exclusive or.
void draw_text(int x, int y, const char* text) {
    Service& s = service();
    if (text == nullptr) return;
    const int colour = s.state.colour;
    for (; *text != '\0'; ++text, x += palmtop_font_width) {
        const std::uint16_t* glyph = s.font[static_cast<unsigned char>(*text)];
        for (int row = 0; row < palmtop_font_height; ++row) {
            for (int col = 0; col < palmtop_font_width; ++col) {
                const bool ink = (glyph[row] >> (palmtop_font_width - 1 - col)) & 1;
                if (s.state.rule == 3) {
                    if (ink) plot(x + col, y + row);
                } else {
                    s.state.colour = ink ? colour : !colour;
                    plot(x + col, y + row);
                }
            }
        }
        s.state.colour = colour;
    }
}

void enter_graphics() {
    Service& s = service();
    s.pixels.fill(0);
    s.state = PalmtopState{};
    s.state.graphics = true;
    s.font = palmtop_font;
    if (!s.window && window_wanted()) s.window = palmtop_window_open();
    if (s.window) palmtop_window_show(s.pixels.data());
}

}  // namespace

void palmtop_service(PalmtopRegs& regs) {
    Service& s = service();
    const int function = regs.ax >> 8;
    const int al = regs.ax & 0xFF;
    switch (function) {
    case 0x00:
        if (al == 0x06) enter_graphics();
        break;
    case 0x05: draw_rect(s.state.x, s.state.y, regs.cx, regs.dx, al == 1); break;
    case 0x08:
        s.state.x = regs.cx;
        s.state.y = regs.dx;
        break;
    case 0x09: s.state.colour = al & 1; break;
    case 0x0A: s.state.rule = al; break;
    case 0x0B: s.state.pattern = regs.cx; break;
    case 0x0F: draw_text(regs.cx, regs.dx, regs.text); break;
    case 0x10: {
        const bool present = regs.cx == 0x0A0B && screen_available();
        regs.ax = present ? 8 : 0;
        regs.dx = 0;
        regs.font = present ? palmtop_font : nullptr;
        break;
    }
    case 0x11:
        if (regs.font == palmtop_font) s.font = palmtop_font;
        break;
    default: break;
    }
    if (s.window) palmtop_window_mark_changed();
}

int palmtop_read_key() {
    Service& s = service();
    load_key_script();
    if (s.quit_pending) {
        s.quit_pending = false;
        return key_f9_scan;
    }
    if (s.script_loaded) {
        if (!s.keys.empty() && !s.script_failed) {
            const int byte = s.keys.front();
            s.keys.pop_front();
            if (s.window) palmtop_window_show(s.pixels.data());
            return byte;
        }
    } else if (s.window) {
        return palmtop_window_read_key(s.pixels.data());
    }
    // No key can come any more: quit, so that nothing waits for ever.
    s.quit_pending = true;
    return 0;
}

void palmtop_text_mode() {
    Service& s = service();
    if (!s.state.graphics) return;
    s.state.graphics = false;
    if (s.window) {
        palmtop_window_close();
        s.window = false;
    }
    if (const char* dump = env("KIVO_SCREEN_DUMP"); dump != nullptr && !palmtop_write_image(dump))
        std::fprintf(stderr, "Cannot write the screen image %s\n", dump);
}

PalmtopState palmtop_state() { return service().state; }

bool palmtop_pixel(int x, int y) {
    if (x < 0 || y < 0 || x >= palmtop_width || y >= palmtop_height) return false;
    return service().pixels[static_cast<std::size_t>(y * palmtop_width + x)] != 0;
}

bool palmtop_set_keys(std::string_view script, std::string& error) {
    Service& s = service();
    std::vector<std::uint8_t> bytes;
    s.script_loaded = true;
    s.quit_pending = false;
    s.keys.clear();
    s.script_failed = !parse_key_script(script, bytes, error);
    s.keys.assign(bytes.begin(), bytes.end());
    return !s.script_failed;
}

}  // namespace kivo

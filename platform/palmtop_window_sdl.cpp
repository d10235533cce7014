// The palmtop screen in an SDL2 window: the 640 x 200 pixels scaled up, dark
// ink on a light grey-green screen, and the keyboard turned into DOS codes.
// Built as a module of its own (palmtop_window_module.h), loaded by the
// programs only when a window is wanted.
#include <SDL.h>

#include <array>
#include <cstdio>
#include <deque>

#include "platform/palmtop_geometry.h"
#include "platform/palmtop_keys.h"
#include "platform/palmtop_window_module.h"

namespace kivo {

namespace {

constexpr std::uint32_t paper_rgb = 0xB8C4A8;  // light grey-green
constexpr std::uint32_t ink_rgb = 0x1C2418;    // dark ink
// Palmtop pixels are about half again as tall as wide.
constexpr int scale_x = 2;
constexpr int scale_y = 3;

struct Window {
    bool video = false;
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    bool changed = true;
    std::deque<std::uint8_t> keys;
    std::array<std::uint32_t, palmtop_width * palmtop_height> rgb{};
};

Window& win() {
    static Window w;
    return w;
}

void push_code(int code) {
    Window& w = win();
    if (code >= 256) {
        w.keys.push_back(0);
        code -= 256;
    }
    w.keys.push_back(static_cast<std::uint8_t>(code));
}

// Keys that give no text: their DOS code, or -1.
int key_code(const SDL_Keysym& key) {
    if ((key.mod & KMOD_ALT) != 0 && key.sym >= SDLK_a && key.sym <= SDLK_z)
        return 256 + alt_letter_scan_code(static_cast<char>('a' + (key.sym - SDLK_a)));
    if (key.sym >= SDLK_F1 && key.sym <= SDLK_F10) return 256 + 59 + (key.sym - SDLK_F1);
    switch (key.sym) {
    case SDLK_TAB: return 9;
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return 13;
    case SDLK_BACKSPACE: return 8;
    case SDLK_ESCAPE: return 27;
    case SDLK_UP: return 256 + 72;
    case SDLK_DOWN: return 256 + 80;
    case SDLK_LEFT: return 256 + 75;
    case SDLK_RIGHT: return 256 + 77;
    case SDLK_HOME: return 256 + 71;
    case SDLK_END: return 256 + 79;
    case SDLK_DELETE: return 256 + 83;
    default: return -1;
    }
}

void handle_event(const SDL_Event& e) {
    Window& w = win();
    switch (e.type) {
    case SDL_QUIT:
        push_code(256 + 67);  // closing the window quits like F9
        break;
    case SDL_WINDOWEVENT: w.changed = true; break;
    case SDL_KEYDOWN:
        if (const int code = key_code(e.key.keysym); code >= 0) push_code(code);
        break;
    case SDL_TEXTINPUT:
        // Printable characters; the number field takes ASCII only, and
        // Alt with a letter was already taken as a shortcut.
        if ((SDL_GetModState() & KMOD_ALT) != 0) break;
        for (const char* p = e.text.text; *p != '\0'; ++p)
            if (static_cast<unsigned char>(*p) >= 32 && static_cast<unsigned char>(*p) < 127)
                push_code(static_cast<unsigned char>(*p));
        break;
    default: break;
    }
}

bool window_available() {
    Window& w = win();
    if (!w.video) w.video = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
    return w.video;
}

void window_close();
void window_show(const std::uint8_t* pixels);

bool window_open() {
    Window& w = win();
    if (w.window != nullptr) return true;
    if (!window_available()) return false;
    w.window = SDL_CreateWindow("kivosend", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, palmtop_width * scale_x,
                                palmtop_height * scale_y, SDL_WINDOW_RESIZABLE);
    if (w.window != nullptr) w.renderer = SDL_CreateRenderer(w.window, -1, 0);
    if (w.renderer == nullptr) w.renderer = SDL_CreateRenderer(w.window, -1, SDL_RENDERER_SOFTWARE);
    if (w.renderer != nullptr)
        w.texture = SDL_CreateTexture(w.renderer, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, palmtop_width,
                                      palmtop_height);
    if (w.texture == nullptr) {
        std::fprintf(stderr, "Cannot open the palmtop window: %s\n", SDL_GetError());
        window_close();
        return false;
    }
    SDL_StartTextInput();
    w.changed = true;
    return true;
}

void window_close() {
    Window& w = win();
    SDL_StopTextInput();
    if (w.texture != nullptr) SDL_DestroyTexture(w.texture);
    if (w.renderer != nullptr) SDL_DestroyRenderer(w.renderer);
    if (w.window != nullptr) SDL_DestroyWindow(w.window);
    w.texture = nullptr;
    w.renderer = nullptr;
    w.window = nullptr;
    w.keys.clear();
    if (w.video) SDL_Quit();
    w.video = false;
}

void window_mark_changed() { win().changed = true; }

void window_show(const std::uint8_t* pixels) {
    Window& w = win();
    if (w.texture == nullptr) return;
    for (std::size_t i = 0; i < w.rgb.size(); ++i) w.rgb[i] = pixels[i] != 0 ? ink_rgb : paper_rgb;
    SDL_UpdateTexture(w.texture, nullptr, w.rgb.data(), palmtop_width * 4);
    SDL_RenderClear(w.renderer);
    SDL_RenderCopy(w.renderer, w.texture, nullptr, nullptr);
    SDL_RenderPresent(w.renderer);
    w.changed = false;
}

int window_read_key(const std::uint8_t* pixels) {
    Window& w = win();
    // The dummy and offscreen drivers have no keyboard: quit rather than
    // wait for a key that cannot come.
    const char* driver = SDL_GetCurrentVideoDriver();
    const bool no_keyboard =
        driver != nullptr && (SDL_strcmp(driver, "dummy") == 0 || SDL_strcmp(driver, "offscreen") == 0);
    while (w.keys.empty()) {
        if (w.changed) window_show(pixels);
        SDL_Event e;
        if (no_keyboard) {
            while (SDL_PollEvent(&e) != 0) handle_event(e);
            if (w.keys.empty()) push_code(256 + 67);
            break;
        }
        if (SDL_WaitEvent(&e) == 0) {
            push_code(256 + 67);  // the video system failed: quit rather than wait
            break;
        }
        handle_event(e);
        while (SDL_PollEvent(&e) != 0) handle_event(e);
    }
    const int byte = w.keys.front();
    w.keys.pop_front();
    return byte;
}

}  // namespace

}  // namespace kivo

extern "C" __attribute__((visibility("default"))) const kivo::PalmtopWindowModule* kivo_palmtop_window_module() {
    static const kivo::PalmtopWindowModule table{
        kivo::palmtop_window_module_version, kivo::window_available, kivo::window_open,    kivo::window_close,
        kivo::window_mark_changed,           kivo::window_show,      kivo::window_read_key};
    return &table;
}

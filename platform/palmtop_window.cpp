// The palmtop window through its module, loaded the first time a window is
// asked for. Without the module (a server installed without SDL2) there is
// no window, as without a display, and the program says once where the
// window comes from.
#include "platform/palmtop_window.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/files.h"
#include "platform/palmtop_window_module.h"

namespace kivo {

namespace {

// The places the module is looked for: beside the program, then in the
// lib/kivo/ folder of the prefix the program is installed under. Never a
// name from the environment: what is loaded runs as the user.
std::string module_path(bool installed) {
    std::string dir = program_path(nullptr);
    const std::size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
    if (installed) dir += std::string("/") + palmtop_window_module_dir;
    return dir + "/" + palmtop_window_module_file;
}

// A window is looked for only where one could be shown: that the module
// is missing is then worth a line.
bool display_named() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

const PalmtopWindowModule* load_module() {
    void* handle = nullptr;
    std::string path;
    for (const bool installed : {false, true}) {
        path = module_path(installed);
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr) break;
    }
    if (handle == nullptr) {
        if (display_named())
            std::fprintf(stderr, "The palmtop window is not installed (%s; Debian: the package kivo-window)\n",
                         path.c_str());
        return nullptr;
    }
    // The module stays loaded for the program's life: SDL keeps threads
    // and handlers of its own that must not outlive their code.
    using Entry = const PalmtopWindowModule* (*)();
    const auto entry = reinterpret_cast<Entry>(dlsym(handle, palmtop_window_module_symbol));
    const PalmtopWindowModule* m = entry != nullptr ? entry() : nullptr;
    if (m == nullptr || m->version != palmtop_window_module_version) {
        std::fprintf(stderr, "The palmtop window's module %s is of another version of kivo\n", path.c_str());
        return nullptr;
    }
    return m;
}

const PalmtopWindowModule* module() {
    static const PalmtopWindowModule* const loaded = load_module();
    return loaded;
}

}  // namespace

bool palmtop_window_available() { return module() != nullptr && module()->available(); }

bool palmtop_window_open() { return module() != nullptr && module()->open(); }

void palmtop_window_close() {
    if (module() != nullptr) module()->close();
}

void palmtop_window_mark_changed() {
    if (module() != nullptr) module()->mark_changed();
}

void palmtop_window_show(const std::uint8_t* pixels) {
    if (module() != nullptr) module()->show(pixels);
}

int palmtop_window_read_key(const std::uint8_t* pixels) { return module() != nullptr ? module()->read_key(pixels) : 0; }

}  // namespace kivo

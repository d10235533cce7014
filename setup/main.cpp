// kivocfg: shows and edits the settings of kivo.cfg. For now it reads the
// file (or starts from its own defaults) and says where it is.
#include <cstdio>

#include "common/config.h"
#include "common/modem.h"

int main(int argc, char** argv) {
    using namespace kivo;
    modem_set_program(Program::setup);
    program_dir_init(argc > 0 ? argv[0] : nullptr);
    FaxConfig cfg = config_defaults(Program::setup);
    const bool missing = config_load(cfg, Program::setup) != 0;
    std::printf("%s %s\n", config_path().c_str(), missing ? "does not exist yet" : "read");
    std::printf("The configuration editor is not available yet.\n");
    return 0;
}

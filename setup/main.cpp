// kivocfg: shows and edits the settings of kivo.cfg, tests a new modem
// init string, finds the modem's port (-d), and saves the file.
#include "setup/flow.h"

int main(int argc, char** argv) { return kivo::setup::setup_main(argc, argv); }

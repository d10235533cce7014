// kivosend: renders a text file into fax pages and sends them.
#include "send/flow.h"

int main(int argc, char** argv) { return kivo::kivosend_main(argc, argv); }

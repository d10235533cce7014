// kivorec: answers a fax call on a Class 1 modem and decodes the received
// pages, or (-c) decodes raw page files already on disk.
#include "receive/flow.h"

int main(int argc, char** argv) { return kivo::receiver_main(argc, argv); }

#include "receive/receive_mode.h"

#include <cstdio>

namespace kivo {

bool receive_mode(ReceiveRun&, const FaxConfig&, ReceiveBlocks&)
{
    std::printf("Fax reception is not available in this version; use -c to decode raw page files.\n");
    return false;
}

}  // namespace kivo

// The page data of one fax page, from the page store to the modem: the
// leading fill, every scan line of the page file re-coded for the line
// (packed MH or MR as call.wire says, each filled to the minimum scan line
// time, or T.6 with no fill at all), DLE transparency, the closing zeros
// and DLE ETX, with the progress marks between blocks. Class 1 and Class 2 send pages through it alike; the
// caller switches the modem's flow control on before.
#pragma once

#include <cstdint>
#include <vector>

#include "send/call.h"

namespace kivo {

// Sends the page in call.document.store and switches flow control off. True
// when the modem took every octet; false when it held one back longer than
// flow_hold_limit_ticks (the rest of the page, DLE ETX included, was then
// not sent).
bool send_page_data(SendCall& call);

// The page in the store, coded for the line as `wire` says (no leading
// fill, no closing zeros): what error correction cuts into frames.
std::vector<std::uint8_t> coded_page(const PageStore& store, const WireCoding& wire);

}  // namespace kivo

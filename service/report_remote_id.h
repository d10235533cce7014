// The far end's identifier as a call's child reports it to kivod.
#pragma once

#include <string>

namespace kivo {

// A remote identifier as received (raw, blank-padded) made fit for a
// report: without the padding, printable, at most max_remote_id_length.
std::string report_remote_id(const std::string& raw);

}  // namespace kivo

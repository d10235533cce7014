// What each process of kivo's that reads outside bytes may change on disk,
// in one place so that the processes and their tests use the same lists
// (confine_writes.h does the confining):
// - the preparation of a user's documents (a child of kivod running the
//   document libraries and Ghostscript): its own job's folder, where the
//   documents are and its pages go, and /dev/null;
// - the SIP line (kivosip, from the network): its folder of channel links
//   and the terminals behind them (/dev/ptmx, /dev/pts), and /dev/null.
// Neither may write the store (queue.db), another job's folder or the
// received faxes; each tells kivod what it did through its pipe only.
#pragma once

#include <string>
#include <vector>

#include "platform/confine_writes.h"

namespace kivo {

std::vector<std::string> preparation_writes(const std::string& job_folder);
std::vector<std::string> sip_line_writes(const std::string& links_folder);

}  // namespace kivo

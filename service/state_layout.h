// The state folder's layout, spelled out here only: one function per path
// that kivod, kivoq, the web page and the mail gateway use.
#pragma once

#include <cstdint>
#include <string>

namespace kivo {

std::string queue_db_path(const std::string& state);   // the job store
std::string lock_path(const std::string& state);       // one kivod per folder
std::string socket_path_in(const std::string& state);  // the control socket
std::string jobs_folder(const std::string& state);     // each job's pages
std::string job_folder(const std::string& state, std::int64_t id);
std::string received_folder(const std::string& state);  // received faxes, a folder each
std::string received_fax_folder(const std::string& state, const std::string& name);
std::string spool_path(const std::string& state);           // submissions kept while kivod is down
std::string rejected_spool_path(const std::string& state);  // kept ones that were no whole submission
std::string sip_links_folder(const std::string& state);     // the SIP line's channels, linked as sip0, sip1 ...
std::string web_folder(const std::string& state);           // the web page's own, the only one it writes in
std::string uploads_folder(const std::string& state);       // the web page's documents on their way
std::string previews_folder(const std::string& state);
std::string incoming_folder(const std::string& state);  // documents of submissions on their way in (kivod's own) // the
                                                        // web page's prepared previews
// The messages of the receiver on the Nth port (from 1), as a job folder's
// call-N.txt holds those of a sending call.
std::string receiver_output_path(const std::string& state, int port_number);

}  // namespace kivo

/*
 * Builds each path by appending a fixed name to the state folder, so a caller passes the folder
 * without a trailing slash, as the pickers of state_folder.cpp return it. Nested paths are built
 * from their parent's function, so changing a parent moves its children too.
 */
#include "service/state_layout.h"

namespace kivo {

std::string queue_db_path(const std::string& state) { return state + "/queue.db"; }
std::string lock_path(const std::string& state) { return state + "/kivod.lock"; }
std::string socket_path_in(const std::string& state) { return state + "/kivod.sock"; }
std::string jobs_folder(const std::string& state) { return state + "/jobs"; }
// The job's id in decimal is its folder's name: job 42 in /var/lib/kivo is /var/lib/kivo/jobs/42.
std::string job_folder(const std::string& state, std::int64_t id) {
    return jobs_folder(state) + "/" + std::to_string(id);
}
std::string received_folder(const std::string& state) { return state + "/received"; }
std::string received_fax_folder(const std::string& state, const std::string& name) {
    return received_folder(state) + "/" + name;
}
std::string spool_path(const std::string& state) { return state + "/spool"; }
std::string rejected_spool_path(const std::string& state) { return spool_path(state) + "/rejected"; }
std::string sip_links_folder(const std::string& state) { return state + "/sip"; }
std::string web_folder(const std::string& state) { return state + "/web"; }
std::string uploads_folder(const std::string& state) { return web_folder(state) + "/uploads"; }
std::string previews_folder(const std::string& state) { return web_folder(state) + "/previews"; }
std::string incoming_folder(const std::string& state) { return state + "/incoming"; }
// The port number is written as given, so port 1 gives receiver-1.txt.
std::string receiver_output_path(const std::string& state, int port_number) {
    return state + "/receiver-" + std::to_string(port_number) + ".txt";
}

}  // namespace kivo

/*
 * Returns the two write lists as fixed vectors, with the folder arguments passed through
 * unchanged.
 */
#include "platform/least_rights.h"

namespace kivo {

std::vector<std::string> preparation_writes(const std::string& job_folder) { return {job_folder, "/dev/null"}; }

std::vector<std::string> sip_line_writes(const std::string& links_folder) {
    return {links_folder, "/dev/ptmx", "/dev/pts", "/dev/null"};
}

}  // namespace kivo

#include "web/api_key_access.h"

#include "queue/api_key_store.h"

namespace kivo {

namespace {

struct KeyRoute {
    std::string_view method;
    std::string_view path;
    bool prefix;  // the path and everything beneath it
    ApiScope scope;
};

// First match wins. The handlers check each id as for a browser: a job
// not the key owner's is not found.
constexpr KeyRoute key_routes[] = {
    {"POST", "/api/jobs", false, api_scope_send},  // a job from the posted files
    {"GET", "/api/jobs", false, api_scope_jobs},   // the owner's jobs
    {"GET", "/api/jobs/", true, api_scope_jobs},   // one job, its pages, its proof of sending
    {"GET", "/api/faxes", false, api_scope_faxes}, // the received faxes
    {"GET", "/faxes/", true, api_scope_faxes},     // a received fax's PDF and pages
};

}  // namespace

unsigned api_key_scope_for(std::string_view method, std::string_view path) {
    for (const KeyRoute& r : key_routes)
        if (method == r.method && (r.prefix ? path.substr(0, r.path.size()) == r.path && path.size() > r.path.size()
                                            : path == r.path))
            return r.scope;
    return 0;
}

}  // namespace kivo

// The HTTP(S) POST of a webhook's try (service/webhooks.h), run in its own
// child: certificates checked against the system's authorities and the
// host's name; a connection, and then the answer, each given 10 seconds.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "settings/webhook_url.h"

namespace kivo {

// The answer's HTTP status, or 0 when none came.
int post_webhook(const WebhookUrl& url, const std::string& body,
                 const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace kivo

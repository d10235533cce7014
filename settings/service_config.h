// The fax service's settings in kivo.cfg: how long to wait before the next
// try of each failure class, how many tries and dials a job gets, and the
// ports kivod serves. They are read by their whole names; the other
// programs' reader, which matches keys on their first letter, passes over
// these lines (is_service_key) so that MaxTries is never read as Margin nor
// FaxPorts as Font.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivo {

struct ServiceConfig {
    int retry_busy = 180;                       // RetryBusy: seconds after a busy line
    int retry_no_answer = 300;                  // RetryNoAnswer: seconds after a call nobody answered
    int retry_failed = 60;                      // RetryFailed: seconds after a call that broke off
    int max_tries = 3;                          // MaxTries: calls that reached a fax machine
    int max_dials = 12;                         // MaxDials: calls placed, whatever became of them
    int max_pages = 500;                        // MaxPages: the most pages a submitted fax may have
    int keep_received_days = 90;                // KeepReceivedDays: days a received fax is kept (0: for ever)
    int keep_jobs_days = 90;                    // KeepJobsDays: days an ended job is kept (0: for ever)
    int book_entries_personal = 1000;           // BookEntriesPersonal: entries in each user's address book
    int book_entries_shared = 10000;            // BookEntriesShared: entries in the shared address book
    std::vector<std::string> fax_ports;         // FaxPorts: the devices kivod serves
    std::string web_listen = "127.0.0.1:8460";  // WebListen: ADDRESS:PORT of the web page, or "off"
    std::string web_password;                   // WebPassword: a hash from kivod --hash-password
    std::string metrics_listen = "off";         // MetricsListen: ADDRESS:PORT of /metrics, or "off"
    // MailGatewayUser: the user the mail gateway runs as.
    std::string mail_gateway_user = "kivomail";
};

// True for a keyword of the service (its whole name, any case).
bool is_service_key(std::string_view keyword);

// Applies the service's lines of a kivo.cfg text to `cfg`; other lines and
// bad values leave it as it was. Each bad value adds "line N: KEY: why"
// to `errors` when given (kivod refuses to start on one): a number that
// is not a whole number in its range (KeepReceivedDays 30days), more than
// one word where a setting takes one, a fax port that is not a path.
void service_config_parse(ServiceConfig& cfg, std::string_view text, std::vector<std::string>* errors = nullptr);

}  // namespace kivo

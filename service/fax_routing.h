// Where kivod delivers a received fax by the Route rules of kivo.cfg
// (settings/route_rules.h): the first rule that matches the fax's line,
// numbers and identifier names its targets, and each target is delivered
// on its own, in a child, so that neither a slow share nor a printer holds
// up the loop:
//   mail:     one mail through MailOut
//   folder:   the PDF copied in as fax-<call folder>.pdf (kivod's name,
//             never the far end's bytes), 0640, never over a file that is
//             there (".2" ... added instead)
//   print:    lp [-d QUEUE] PDF
//   command:  PROGRAM PDF ID PAGES STATUS LINE CALLER CALLED REMOTE-ID,
//             never through a shell
//   webhook:  handed to `webhook` (kivod's Webhooks: kept in the store,
//             posted by a child, tried again for a day)
// Each delivery says in the log how it went; one that fails leaves the
// others and the fax itself (received/ keeps it) as they are.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "service/mail_out.h"
#include "service/received_fax.h"
#include "settings/route_rules.h"

namespace kivo {

// The facts a rule is matched against, from a fax's record.
RouteFacts route_facts(const ReceivedFax& fax);

// The name a fax's PDF gets in a folder target: fax-<folder>.pdf, and
// fax-<folder>.N.pdf for the Nth try (N > 1).
std::string routed_file_name(const std::string& folder_name, int n);

// Copies `pdf` into `folder` under the first routed_file_name that is
// not taken, 0640; never replaces a file. The name used in `name`; false
// with a one-line reason in `error`.
bool copy_into_folder(const std::string& pdf, const std::string& folder, const std::string& folder_name,
                      std::string& name, std::string& error);

// Checks what kivod itself must accept of the rules: a mail target is one
// address, kept in its plain form ("<ann@example.org>" becomes
// "ann@example.org"). False with "line N: ..." in `error`.
bool check_route_rules(std::vector<RouteRule>& rules, std::string& error);

class FaxRouter {
public:
    FaxRouter(std::vector<RouteRule> rules, std::string state, MailOut& mail);

    // The rule that decides where received/NAME goes; null when there are
    // no rules, none matches, or the fax has no record.
    const RouteRule* rule_for(const std::string& name) const;
    // Starts the deliveries of `rule`'s targets for received/NAME.
    void deliver(const std::string& name, const RouteRule& rule);
    // A child ended: true when it was a delivery's (its end then logged).
    bool child_ended(pid_t pid, int status);
    // A copy into a folder is under way: kivod's stop waits for it, so
    // that no half-written file is left in the folder.
    bool busy() const;
    // The rules from now on (kivo.cfg read again); deliveries under way
    // go on as they began.
    void set_rules(std::vector<RouteRule> rules) { rules_ = std::move(rules); }
    // Where a webhook target goes: its URL, the fax's folder name and record.
    std::function<void(const std::string& url, const std::string& name, const ReceivedFax& fax)> webhook;

private:
    struct Delivery {
        std::string what;
        bool tells_itself;  // the child says in the log how it went
    };
    void start(const std::string& what, bool own_program, const std::function<int()>& body);

    std::vector<RouteRule> rules_;
    std::string state_;
    MailOut& mail_;
    std::map<pid_t, Delivery> running_;  // deliveries under way
};

}  // namespace kivo

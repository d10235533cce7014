// Who may have kivod mail a job's report to an address of their choosing:
// the mail gateway (it names the mail's sender), root and kivod's own user,
// or anyone for an address on MailAllow. Anyone else's report goes to
// their own account only, so that no local user can make kivod mail text
// of theirs to any address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo {

struct ReportSenders {
    std::optional<std::uint32_t> mail_gateway;  // MailGatewayUser's uid, if that user exists
    std::uint32_t service = 0;                  // kivod's own uid
    std::vector<std::string> allow;             // MailAllow: addresses or "@domain"
};

// True when `uid` may have the report mailed to `address` (one address,
// as the mail library reads it).
bool may_report_to(const ReportSenders& senders, std::uint32_t uid, const std::string& address);

}  // namespace kivo

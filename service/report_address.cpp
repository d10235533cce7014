/*
 * Decides whether a uid may have a report mailed to an address. Root, the service's uid and the
 * mail gateway's uid may name any address. Others need an exact address or "@domain" entry in
 * allow.
 */
#include "service/report_address.h"

#include <algorithm>
#include <cctype>

namespace kivo {

namespace {

std::string lower(const std::string& s) {
    std::string out = s;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

bool may_report_to(const ReportSenders& senders, std::uint32_t uid, const std::string& address) {
    if (uid == 0 || uid == senders.service || (senders.mail_gateway && uid == *senders.mail_gateway)) return true;
    const std::string a = lower(address);
    const std::size_t at = a.rfind('@');
    if (a.empty() || at == std::string::npos) return false;
    const std::string domain = a.substr(at);
    return std::any_of(senders.allow.begin(), senders.allow.end(), [&](const std::string& entry) {
        const std::string e = lower(entry);
        return !e.empty() && (e[0] == '@' ? e == domain : e == a);
    });
}

}  // namespace kivo

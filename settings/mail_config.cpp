/*
 * Reads the mail settings from kivo.cfg text. for_each_setting_line hands over each line's key and
 * the rest of that line. MailAllow and MailCover are interpreted at once, while the four text keys
 * and MailProof are stored as written. is_mail_key tells another reader which keys belong here,
 * and mail_proof_setting checks the stored MailProof value afterwards.
 */
#include "settings/mail_config.h"

#include <algorithm>
#include <sstream>

#include "settings/setting_lines.h"

namespace kivo {

namespace {

// The string settings by name; MailAllow is a list and read apart.
struct TextKey {
    const char* name;
    std::string MailConfig::*field;
};

constexpr TextKey text_keys[] = {
    {"MailUser", &MailConfig::user},
    {"MailTo", &MailConfig::to},
    {"MailFrom", &MailConfig::from},
    {"MailCommand", &MailConfig::command},
};
constexpr const char* allow_key = "MailAllow";
constexpr const char* cover_key = "MailCover";

// A yes-or-no setting: yes, true, on or 1 in any case; anything else is no.
bool says_yes(std::string_view value) {
    for (const char* word : {"yes", "true", "on", "1"})
        if (same_setting_name(value, word)) return true;
    return false;
}
bool says_no(std::string_view value) {
    for (const char* word : {"no", "false", "off", "0"})
        if (same_setting_name(value, word)) return true;
    return false;
}
// yes or no, kept as written; mail_proof_setting reads it.
constexpr TextKey proof_key{"MailProof", &MailConfig::proof};

}  // namespace

bool is_mail_key(std::string_view keyword) {
    if (same_setting_name(keyword, allow_key) || same_setting_name(keyword, proof_key.name)) return true;
    if (same_setting_name(keyword, cover_key)) return true;
    return std::any_of(std::begin(text_keys), std::end(text_keys),
                       [&](const TextKey& k) { return same_setting_name(keyword, k.name); });
}

void mail_config_parse(MailConfig& cfg, std::string_view text, std::vector<std::string>* errors) {
    for_each_setting_line(text, [&](int line, std::string_view key, std::string_view rest) {
        if (same_setting_name(key, allow_key)) {
            std::string list(rest);
            // Commas become spaces, so "a@x, b@y c@z" gives three entries; each MailAllow line
            // appends, so repeated lines add up.
            std::replace(list.begin(), list.end(), ',', ' ');
            std::istringstream entries(list);
            for (std::string entry; entries >> entry;) cfg.allow.push_back(entry);
            return;
        }
        if (same_setting_name(key, cover_key)) {
            // Any word other than a yes word turns cover off; a note is added only when the word
            // is not a no word either, e.g. "maybe".
            cfg.cover = says_yes(rest);
            if (!cfg.cover && !says_no(rest) && errors != nullptr)
                errors->push_back("line " + std::to_string(line) + ": MailCover: " + printable_setting(rest) +
                                  " is not yes or no");
            return;
        }
        for (const TextKey& k : text_keys)
            if (same_setting_name(key, k.name)) cfg.*k.field = std::string(rest);
        // Stored unchecked; mail_proof_setting rejects bad values later.
        if (same_setting_name(key, proof_key.name)) cfg.*proof_key.field = std::string(rest);
    });
}

bool mail_proof_setting(const std::string& value, bool& proof, std::string& error) {
    // Narrower than says_yes: "true", "on" or "1" are refused here.
    if (same_setting_name(value, "yes") || same_setting_name(value, "no")) {
        proof = same_setting_name(value, "yes");
        return true;
    }
    // proof is left as it was when this fails.
    error = "MailProof: not yes or no";
    return false;
}

}  // namespace kivo

/*
 * Decides, for one incoming mail, which fax number it is for, whether its sender may send, and
 * which parts become pages. mail_fax_number and parsed_sender reduce raw envelope and header text
 * to a plain number or a lower-case address. sender_allowed matches that address against the allow
 * list. mail_documents checks each MailPart's declared type against the kind its bytes show,
 * through the fax_types table. printable_mail_text makes outside text fit to quote in error
 * messages.
 */
#include "mail/mail2fax_rules.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cctype>

#include "document/import.h"
#include "send/command_line.h"

namespace kivo {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The characters of a number written in an address or a subject, with
// the separators people write between its groups removed.
std::string number_in(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    // Outer blanks go first, then inner '-' and blanks are skipped: " +49 30-1234 " becomes
    // "+49301234", while "030/1234" or "fax" gives empty because any other character ends the
    // scan.
    std::string number;
    bool digit = false;
    for (char c : text) {
        if (c == '-' || c == ' ') continue;
        if (c != '+' && !std::isdigit(static_cast<unsigned char>(c))) return "";
        // A '+' alone does not count as a digit, so "+" or "+-" gives empty; the result must also
        // pass is_dial_string.
        digit = digit || c != '+';
        number += c;
    }
    return digit && is_dial_string(number) ? number : "";
}

// A number is never longer than kivod takes.
constexpr std::size_t max_number_length = 64;

struct FaxType {
    const char* mime_type;
    DocumentKind kind;
};

// Declared MIME types accepted for faxing and the kind each must match; image/jpg and image/x-eps
// are accepted as further names for JPEG and EPS.
constexpr FaxType fax_types[] = {
    {"application/pdf", DocumentKind::pdf}, {"image/tiff", DocumentKind::tiff},
    {"image/png", DocumentKind::png},       {"image/jpeg", DocumentKind::jpeg},
    {"image/jpg", DocumentKind::jpeg},      {"application/postscript", DocumentKind::postscript},
    {"application/eps", DocumentKind::eps}, {"image/x-eps", DocumentKind::eps},
};

// PostScript and EPS are one language: a mail program may call either by
// the other's type.
bool same_document_kind(DocumentKind a, DocumentKind b) {
    // EPS maps onto PostScript, so a part typed application/postscript whose bytes are EPS passes,
    // and so does the reverse.
    const auto family = [](DocumentKind k) { return k == DocumentKind::eps ? DocumentKind::postscript : k; };
    return family(a) == family(b);
}

DocumentKind kind_of_content(const std::string& content) {
    return detect_kind(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
}

}  // namespace

std::string mail_fax_number(std::string_view recipient, std::string_view subject) {
    // Without '@' the whole recipient is the local part; with several, the last '@' splits it.
    std::string_view local = recipient.substr(0, std::min(recipient.rfind('@'), recipient.size()));
    // A quoted local part such as "\"+49 30 1234\"" has its quotes removed before the number is
    // read.
    if (local.size() >= 2 && local.front() == '"' && local.back() == '"') local = local.substr(1, local.size() - 2);
    std::string number = number_in(local);
    if (number.empty()) number = number_in(subject);
    // A number found in the local part is not replaced by the subject's, even when it is too long;
    // the result is then empty.
    return number.size() <= max_number_length ? number : "";
}

std::string parsed_sender(std::string_view envelope_sender) {
    // Control characters are refused before parsing, so text holding a newline or tab never
    // reaches the parser.
    if (std::any_of(envelope_sender.begin(), envelope_sender.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return "";
    const std::string text(envelope_sender);
    InternetAddressList* list = internet_address_list_parse(nullptr, text.c_str());
    if (list == nullptr) return "";
    std::string address;
    // Two addresses, a group, or no address at all leave `address` empty.
    if (internet_address_list_length(list) == 1) {
        InternetAddress* a = internet_address_list_get_address(list, 0);
        if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
            const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
            if (addr != nullptr) address = lower(addr);
        }
    }
    g_object_unref(list);
    // A bare local part is no address to allow or to report to.
    const std::size_t at = address.rfind('@');
    // "alice", "@b.org" and "alice@" all give empty.
    if (at == std::string::npos || at == 0 || at + 1 == address.size()) return "";
    // The parser repairs what it can not read ("a@b.org@evil.example"
    // comes out as "a@b.org"): only an address that stands in the text as
    // written, whole, is the sender's.
    const std::string written = lower(text);
    for (std::size_t from = written.find(address); from != std::string::npos; from = written.find(address, from + 1)) {
        const std::size_t end = from + address.size();
        const bool starts = from == 0 || written[from - 1] == '<' || written[from - 1] == ' ';
        const bool ends = end == written.size() || written[end] == '>' || written[end] == ' ';
        if (starts && ends) return address;
    }
    return "";
}

bool sender_allowed(const std::string& address, const std::vector<std::string>& allow) {
    const std::size_t at = address.rfind('@');
    if (at == std::string::npos) return false;
    const std::string domain = address.substr(at);
    return std::any_of(allow.begin(), allow.end(), [&](const std::string& entry) {
        // Entries are lowered here, but the address is compared as given, so it must already be
        // lower case, as parsed_sender returns it.
        const std::string e = lower(entry);
        return e[0] == '@' ? e == domain : e == address;
    });
}

bool mail_documents(const std::vector<MailPart>& parts, std::vector<const MailPart*>& documents, std::string& error) {
    documents.clear();
    for (const MailPart& part : parts) {
        const std::string shown = part.name.empty() ? "an attachment" : printable_mail_text(part.name);
        // The kind is detected from the content for every part, whatever its declared type.
        const DocumentKind found = kind_of_content(part.content);
        const auto type = std::find_if(std::begin(fax_types), std::end(fax_types),
                                       [&](const FaxType& t) { return part.type == t.mime_type; });
        if (type != std::end(fax_types)) {
            if (!same_document_kind(found, type->kind)) {
                error = shown + " is no " + kind_name(type->kind) + " as its type " + part.type + " says";
                // One bad part rejects the whole mail, and no partial list is left behind.
                documents.clear();
                return false;
            }
        } else if (part.type != "application/octet-stream" ||
                   std::none_of(std::begin(fax_types), std::end(fax_types),
                                [&](const FaxType& t) { return t.kind == found; })) {
            error = shown + " (" + printable_mail_text(part.type) +
                    ") can not be faxed: only PDF, PostScript, TIFF, PNG and JPEG attachments can";
            documents.clear();
            return false;
        }
        // These are pointers into `parts`, so the caller must keep that vector unchanged while it
        // uses `documents`.
        documents.push_back(&part);
    }
    if (documents.empty()) error = "the mail has no attachment to fax (PDF, PostScript, TIFF, PNG or JPEG)";
    return !documents.empty();
}

std::string printable_mail_text(std::string_view text, std::size_t limit) {
    std::string out;
    for (unsigned char c : text.substr(0, limit)) out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    // Text longer than the limit gets "..." after its first `limit` octets, so the result can be
    // up to three octets longer than `limit`.
    if (text.size() > limit) out += "...";
    return out;
}

}  // namespace kivo

/*
 * Builds outgoing mail with GMime: a multipart/mixed message with a UTF-8 plain-text body followed
 * by base64 attachments, written out as bytes for a sendmail-style command. Address text is
 * checked through the library's parser, and subject and file names pass through the sanitizers
 * here before they enter headers. gmime_ready makes library setup happen once, however many
 * callers reach it first. Held ties each GObject reference taken here to a scope.
 */
#include "mail/mail_message.h"

#include <gmime/gmime.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/utf8.h"

namespace kivo {

namespace {

// std::call_once also makes concurrent first callers wait until setup has finished.
void gmime_ready() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// A GObject held for one scope.
template <typename T>
struct Held {
    // The owned reference, or null; copying is deleted so no two Helds release the same reference.
    T* p;
    explicit Held(T* object) : p(object) {}
    ~Held() {
        if (p != nullptr) g_object_unref(p);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

bool has_control(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

std::string host_name() {
    char name[256] = {};
    // One byte is held back so the name stays NUL-terminated even when it is cut short; a failure
    // or an empty name gives localhost.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

// The text as UTF-8 bytes, said to be UTF-8 (the library's own choice of
// character set would be a narrower one when the text allows it).
GMimeObject* text_part(const std::string& text) {
    GMimeTextPart* part = g_mime_text_part_new_with_subtype("plain");
    g_mime_text_part_set_charset(part, "utf-8");
    GMimePart* p = GMIME_PART(part);
    Held<GMimeStream> data(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
    Held<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(data.p, GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(p, wrapper.p);
    // Content that is already 7-bit ASCII can stay as written; other UTF-8 gets an encoding that
    // fits a 7-bit transport.
    g_mime_part_set_content_encoding(p, g_mime_part_get_best_content_encoding(p, GMIME_ENCODING_CONSTRAINT_7BIT));
    return GMIME_OBJECT(part);
}

GMimeObject* attachment_part(const MailAttachment& a) {
    const std::size_t slash = a.content_type.find('/');
    // A type with no slash falls back to application/octet-stream as a whole; "image/png" splits
    // into image and png.
    const std::string type = slash == std::string::npos ? "application" : a.content_type.substr(0, slash);
    const std::string subtype = slash == std::string::npos ? "octet-stream" : a.content_type.substr(slash + 1);
    GMimePart* part = g_mime_part_new_with_type(type.c_str(), subtype.c_str());
    g_mime_part_set_filename(part, safe_attachment_name(a.file_name).c_str());
    Held<GMimeStream> data(
        g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(a.data.data()), a.data.size()));
    Held<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(data.p, GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part, wrapper.p);
    // Attachments are always base64, whatever their bytes.
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    return GMIME_OBJECT(part);
}

}  // namespace

std::string mail_printable(const std::string& text) {
    Utf8Check check;
    check.feed(text);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The UTF-8 check covers the whole text at once: if any of it is invalid, every byte from
        // 0x80 up becomes '?', not only the bad sequence.
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && !check.valid())) {
            out += '?';
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            out += '?';  // a C1 control character (U+0080 to U+009F)
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string safe_attachment_name(const std::string& name) {
    std::string out;
    // Only ASCII letters, digits, '.', '-' and '_' survive; every other byte, including each byte
    // of a multibyte character, becomes '_', so "../ä.pdf" becomes "..___.pdf".
    for (char c : name)
        out += (std::isalnum(static_cast<unsigned char>(c)) != 0 && static_cast<unsigned char>(c) < 0x80) || c == '.' ||
                       c == '-' || c == '_'
                   ? c
                   : '_';
    // A leading '_' keeps the name from being empty or starting with a dot: "..___.pdf" finally
    // becomes "_..___.pdf".
    if (out.empty() || out[0] == '.') out.insert(out.begin(), '_');
    return out;
}

bool parse_mail_addresses(const std::string& text, std::vector<std::string>& addresses, std::string& error) {
    addresses.clear();
    if (has_control(text)) {
        error = "a control character in a mail address";
        return false;
    }
    gmime_ready();
    Held<InternetAddressList> list(internet_address_list_parse(nullptr, text.c_str()));
    // A text the parser cannot read at all counts as having no address.
    const int n = list.p != nullptr ? internet_address_list_length(list.p) : 0;
    if (n == 0) {
        error = "no mail address in \"" + text + "\"";
        return false;
    }
    for (int i = 0; i < n; ++i) {
        InternetAddress* a = internet_address_list_get_address(list.p, i);
        const char* addr =
            INTERNET_ADDRESS_IS_MAILBOX(a) ? internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)) : nullptr;
        const std::string spec = addr != nullptr ? addr : "";
        // A group, a mailbox without an address, or an address that begins or ends with '@' or
        // holds a blank, comma, semicolon, angle bracket or quote rejects the whole text;
        // addresses already pushed stay in `addresses`.
        if (spec.empty() || spec.front() == '@' || spec.back() == '@' ||
            spec.find_first_of(" ,;<>\"") != std::string::npos) {
            error = "\"" + text + "\" is not a list of mail addresses";
            return false;
        }
        addresses.push_back(spec);
    }
    return true;
}

bool parse_one_mail_address(const std::string& text, std::string& address, std::string& error) {
    std::vector<std::string> list;
    if (!parse_mail_addresses(text, list, error)) return false;
    // A bare local part passes parse_mail_addresses but fails this test.
    if (list.size() != 1 || list[0].find('@') == std::string::npos) {
        error = "\"" + text + "\" is not one mail address";
        return false;
    }
    address = list[0];
    return true;
}

bool build_mail_message(const MailMessage& m, std::string& out, std::string& error) {
    if (m.to.empty()) {
        error = "no recipient";
        return false;
    }
    gmime_ready();
    Held<GMimeMessage> message(g_mime_message_new(TRUE));
    internet_address_list_add(g_mime_message_get_addresses(message.p, GMIME_ADDRESS_TYPE_FROM),
                              Held<InternetAddress>(internet_address_mailbox_new(nullptr, m.from.c_str())).p);
    for (const std::string& to : m.to)
        internet_address_list_add(g_mime_message_get_addresses(message.p, GMIME_ADDRESS_TYPE_TO),
                                  Held<InternetAddress>(internet_address_mailbox_new(nullptr, to.c_str())).p);
    // The subject goes through mail_printable first, so control characters never reach the header.
    g_mime_message_set_subject(message.p, mail_printable(m.subject).c_str(), "utf-8");
    GDateTime* now = g_date_time_new_now_local();
    g_mime_message_set_date(message.p, now);
    g_date_time_unref(now);
    char* id = g_mime_utils_generate_message_id(host_name().c_str());
    g_mime_message_set_message_id(message.p, id);
    g_free(id);
    // Mail from a machine: no vacation notice or other automatic answer
    // should come back to it.
    g_mime_object_set_header(GMIME_OBJECT(message.p), "Auto-Submitted", "auto-generated", nullptr);

    Held<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    {
        // The text part always comes first, even when the text is empty; attachments follow in
        // their given order.
        Held<GMimeObject> text(text_part(m.text));
        g_mime_multipart_add(mixed.p, text.p);
    }
    for (const MailAttachment& a : m.attachments) {
        Held<GMimeObject> part(attachment_part(a));
        g_mime_multipart_add(mixed.p, part.p);
    }
    g_mime_message_set_mime_part(message.p, GMIME_OBJECT(mixed.p));

    Held<GMimeStream> stream(g_mime_stream_mem_new());
    // The message is written to memory; only a write error fails here, and `out` is then left
    // unchanged.
    if (g_mime_object_write_to_stream(GMIME_OBJECT(message.p), nullptr, stream.p) < 0) {
        error = "the message could not be written";
        return false;
    }
    const GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.p));
    out.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
    return true;
}

}  // namespace kivo

/*
 * Turns a mail as the mail server hands it over into a MailMessage with GMime, and derives a job
 * id from it. read_mail_message skips a leading mbox "From " line, parses the rest, and copies the
 * subject, sender and Message-ID. It then gives the body to Walk, which recurses through
 * multiparts, keeps the first inline text/plain as the text and collects standalone parts,
 * stopping at the first refusal with its reason in the shared error string. GMimeSession pairs
 * library setup with shutdown, and Owned releases a GObject held for a scope.
 */
#include "mail/mail2fax_message.h"

#include <gmime/gmime.h>

#include <cctype>
#include <memory>

namespace kivo {

// Construct one before the functions below are used and keep it alive while GMime objects exist;
// its destructor shuts the library down.
GMimeSession::GMimeSession() { g_mime_init(); }
GMimeSession::~GMimeSession() { g_mime_shutdown(); }

namespace {

// Deleter for unique_ptr over GObjects: it drops the one reference the holder owns, and it ignores
// null so the result of a failed constructor call can be held too.
struct Unref {
    void operator()(gpointer p) const {
        if (p != nullptr) g_object_unref(p);
    }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref>;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The part's MIME type in lower case, so "TEXT/Plain" compares equal to "text/plain"; a part with
// no content type counts as text/plain, and a type that yields no text counts as
// application/octet-stream.
std::string mime_type_of(GMimeObject* object) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (type == nullptr) return "text/plain";
    char* text = g_mime_content_type_get_mime_type(type);
    std::string out = text != nullptr ? lower(text) : "application/octet-stream";
    g_free(text);
    return out;
}

bool is_attachment(GMimeObject* object) {
    const char* disposition = g_mime_object_get_disposition(object);
    // Only a Content-Disposition of attachment, in any letter case, counts; inline and a missing
    // disposition both read as not attached.
    return disposition != nullptr && g_ascii_strcasecmp(disposition, GMIME_DISPOSITION_ATTACHMENT) == 0;
}

// Signatures of signed mail: not a part of the letter.
bool is_signature_type(const std::string& type) {
    return type == "application/pgp-signature" || type == "application/pkcs7-signature" ||
           type == "application/x-pkcs7-signature";
}

// The part's content with its transfer encoding undone; false when it is
// larger than `limit`.
bool decoded_content(GMimePart* part, std::size_t limit, std::string& out) {
    GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
    out.clear();
    // A part with no content gives empty content and success.
    if (wrapper == nullptr) return true;
    // The wrapper writes its decoded bytes into a growable memory stream, which is freed on every
    // return path.
    Owned<GMimeStream> stream(g_mime_stream_mem_new());
    if (g_mime_data_wrapper_write_to_stream(wrapper, stream.get()) < 0) return false;
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    // Content exactly as long as the limit still passes; one byte more fails.
    if (bytes->len > limit) return false;
    out.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
    return true;
}

// Recursive walk over the MIME tree; `out` and `error` belong to the caller, so parts gathered
// before a refusal stay in `out`.
struct Walk {
    std::size_t max_part_bytes;
    MailMessage& out;
    std::string& error;

    // `rendering`: inside a part that shows the body in other forms
    // (multipart/alternative, multipart/related).
    bool object(GMimeObject* object, bool rendering) {
        // Encrypted and signed multiparts are also multiparts, so they are tested before the
        // generic case; otherwise they would be walked like any other multipart.
        if (GMIME_IS_MULTIPART_ENCRYPTED(object)) {
            error = "an encrypted mail can not be faxed";
            return false;
        }
        if (GMIME_IS_MULTIPART_SIGNED(object)) {
            // The signed content is its first part; the second the signature.
            GMimeObject* content = g_mime_multipart_get_part(GMIME_MULTIPART(object), 0);
            return content == nullptr || this->object(content, rendering);
        }
        if (GMIME_IS_MULTIPART(object)) {
            GMimeMultipart* multipart = GMIME_MULTIPART(object);
            const std::string type = mime_type_of(object);
            // The flag passes down the tree: in a multipart/alternative holding text/plain and a
            // multipart/related of text/html plus an inline image, the image is dropped because
            // rendering stays true.
            const bool shows_body = type == "multipart/alternative" || type == "multipart/related";
            for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
                if (!this->object(g_mime_multipart_get_part(multipart, i), rendering || shows_body)) return false;
            return true;
        }
        if (GMIME_IS_PART(object)) return part(GMIME_PART(object), rendering);
        // An attached message: it stands for itself, and is refused as
        // a document of a type that can not be faxed.
        out.parts.push_back(MailPart{"", mime_type_of(object), ""});
        return true;
    }

    bool part(GMimePart* part, bool rendering) {
        GMimeObject* object = GMIME_OBJECT(part);
        const std::string type = mime_type_of(object);
        const bool attached = is_attachment(object);
        // Only the first inline text/plain becomes the text; a later one, or one marked as an
        // attachment, falls through to the tests below.
        if (!attached && type == "text/plain" && out.text.empty() && GMIME_IS_TEXT_PART(object)) {
            char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(object));
            if (text != nullptr) out.text = text;
            g_free(text);
            return true;
        }
        // Signature parts are dropped even when they are attached.
        if (is_signature_type(type)) return true;
        // Inline parts inside alternative or related, and inline text of any kind elsewhere, are
        // dropped without an error; everything else is kept as a part.
        if (!attached && (rendering || type.rfind("text/", 0) == 0)) return true;
        MailPart p;
        const char* name = g_mime_part_get_filename(part);
        p.name = name != nullptr ? name : "";
        p.type = type;
        if (!decoded_content(part, max_part_bytes, p.content)) {
            // Integer division: a limit of 10485760 reads as 10 MB, and any limit below 1048576
            // reads as 0 MB.
            error = "an attachment is larger than " + std::to_string(max_part_bytes / (1024 * 1024)) + " MB";
            return false;
        }
        out.parts.push_back(std::move(p));
        return true;
    }
};

// The From header's first mailbox: its name, or its address.
std::string first_sender_name(GMimeMessage* message) {
    InternetAddressList* from = g_mime_message_get_from(message);
    if (from == nullptr || internet_address_list_length(from) < 1) return "";
    InternetAddress* address = internet_address_list_get_address(from, 0);
    const char* name = internet_address_get_name(address);
    // An empty display name falls back to the address; a group has no address, so it gives an
    // empty result.
    if (name != nullptr && *name != '\0') return name;
    if (!INTERNET_ADDRESS_IS_MAILBOX(address)) return "";
    const char* mailbox = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
    return mailbox != nullptr ? mailbox : "";
}

// Where the message begins: past an mbox "From " line.
std::size_t message_start(const std::string& bytes) {
    if (bytes.rfind("From ", 0) != 0) return 0;
    // In "From x@y Mon\nSubject: ..." the message starts after the newline; with no newline at all
    // the start is the end of the string, which leaves nothing to parse.
    return std::min(bytes.find('\n'), bytes.size() - 1) + 1;
}

}  // namespace

bool read_mail_message(const std::string& bytes, std::size_t max_part_bytes, MailMessage& out, std::string& error) {
    // Cleared first, so a failure leaves no field of an earlier mail behind.
    out = MailMessage{};
    const std::size_t start = message_start(bytes);
    Owned<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data() + start, bytes.size() - start));
    Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    Owned<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message) {
        error = "the mail can not be read as a message";
        return false;
    }
    const char* subject = g_mime_message_get_subject(message.get());
    out.subject = subject != nullptr ? subject : "";
    out.from = first_sender_name(message.get());
    const char* message_id = g_mime_message_get_message_id(message.get());
    out.message_id = message_id != nullptr ? message_id : "";
    GMimeObject* body = g_mime_message_get_mime_part(message.get());
    // A message with no body is accepted with empty text and no parts.
    if (body == nullptr) return true;
    Walk walk{max_part_bytes, out, error};
    return walk.object(body, false);
}

std::string mail_submission_id(const std::string& message_id, const std::string& recipient, const std::string& bytes) {
    // The kind of key first and NUL between the parts, so that no id and
    // recipient pair hashes as another's.
    std::string key = message_id.empty() ? "mail" : "message-id";
    key += '\0';
    key += recipient;
    key += '\0';
    // Without a Message-ID the mbox line is left out of the hash, so a second delivery whose "From
    // " line carries a new time gives the same id.
    if (message_id.empty())
        key.append(bytes, message_start(bytes));
    else
        key += message_id;
    gchar* sum = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(key.data()), key.size());
    // SHA-256 gives 64 hex digits; only the first 32 are kept.
    const std::string id(sum, 32);
    g_free(sum);
    return id;
}

}  // namespace kivo

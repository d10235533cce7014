// The mail gateway's rules: the number a mail is for, who may send, which
// parts become the fax, how a mail is read, and the mail settings in
// kivo.cfg.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/mail2fax_message.h"
#include "mail/mail2fax_rules.h"
#include "settings/config.h"
#include "settings/mail_config.h"

namespace kivo {
namespace {

// GMime is set up once for the whole program, as kivo-mail2fax does.
const GMimeSession gmime;

// mail_fax_number takes the recipient's local part first and uses the subject only when the local
// part gives no number. An empty result means no number.
TEST(Mail2Fax, TheNumberIsTheRecipientsLocalPartElseTheSubject) {
    struct Case {
        const char* recipient;
        const char* subject;
        const char* number;
    };
    // The rows show spaces, hyphens and SMTP quotes dropped and a leading + kept ("+49 30 1234-5"
    // → "+493012345"). A subject is trimmed but must hold only the number. A semicolon, comma,
    // line break or over-long run of digits gives no number.
    const Case cases[] = {
        {"5550100@fax.localhost", "", "5550100"},
        {"555-0100@fax.localhost", "5559999", "5550100"},  // the address wins over the subject
        {"555 0100@fax.localhost", "", "5550100"},         // as a pipe transport passes it
        {"\"555 0100\"@fax.localhost", "", "5550100"},     // quoted, as SMTP writes it
        {"+49 30 1234-5@fax.localhost", "", "+493012345"},
        {"fax@fax.localhost", " 555-0101 ", "5550101"},
        {"", "5550101", "5550101"},  // no recipient given: the subject
        {"fax@fax.localhost", "Invoice 5550101", ""},
        {"fax@fax.localhost", "", ""},
        {"555;ATZ@fax.localhost", "", ""},
        {"555,0100@fax.localhost", "", ""},
        {"--@fax.localhost", "+", ""},
        {"fax@fax.localhost", "555\r\nBcc: x@y", ""},
        {"55501005550100555010055501005550100555010055501005550100555010055@x", "", ""},  // longer than kivod takes
    };
    // Each row is checked on its own, and a failure names both inputs.
    for (const Case& c : cases)
        EXPECT_EQ(mail_fax_number(c.recipient, c.subject), c.number) << c.recipient << " / " << c.subject;
}

TEST(Mail2Fax, OnlySendersOnTheListByTheirParsedAddress) {
    // Entries match without regard to case. An entry starting with @ allows any sender at exactly
    // that domain.
    const std::vector<std::string> allow = {"alice@example.org", "@Fax-Users.example", "Bob@Example.org"};
    struct Case {
        const char* envelope;
        bool allowed;
    };
    // An @ entry matches neither a subdomain nor a domain that merely ends in the same letters. A
    // second address, a second @, a quoted local part holding an address or a header after CRLF is
    // refused. So are a bare name, an address with no local part and an empty envelope.
    const Case cases[] = {
        {"alice@example.org", true},
        {"ALICE@Example.ORG", true},
        {"bob@example.org", true},
        {"Alice <alice@example.org>", true},
        {"alice@example.org (the boss)", true},
        {"carol@fax-users.example", true},
        {"carol@example.org", false},
        {"carol@sub.fax-users.example", false},
        {"carol@evilfax-users.example", false},
        {"alice@example.org.evil.example", false},
        {"\"alice@example.org\"@evil.example", false},
        {"alice@example.org, carol@evil.example", false},
        {"alice@example.org@evil.example", false},
        {"Alice <alice@example.org@evil.example>", false},
        {"alice@example.org\r\nBcc: carol@evil.example", false},
        {"@fax-users.example", false},
        {"alice", false},
        {"MAILER-DAEMON", false},
        {"", false},
    };
    // parsed_sender first reduces the envelope to one address, and only that address is matched
    // against the list.
    for (const Case& c : cases) EXPECT_EQ(sender_allowed(parsed_sender(c.envelope), allow), c.allowed) << c.envelope;
    // parsed_sender takes the address out of "Name <...>" and lowercases it.
    EXPECT_EQ(parsed_sender("Alice <ALICE@Example.org>"), "alice@example.org") << "what the report goes to";
    EXPECT_FALSE(sender_allowed("alice", allow)) << "no address at all";
}

TEST(Mail2Fax, TheFaxIsTheDocumentsWhoseTypeAndContentAgree) {
    // Each part is a name, a declared type and content that starts with the bytes of its kind.
    const MailPart pdf{"a.pdf", "application/pdf", "%PDF-1.4 ..."};
    const MailPart png{"b.png", "application/octet-stream", "\x89PNG\r\n\x1a\n..."};
    const MailPart jpeg{"c.jpg", "image/jpeg", "\xff\xd8\xff\xe0..."};
    // The TIFF header holds a zero byte, so the length 7 is given to keep the string from stopping
    // there.
    const MailPart tiff{"d.tif", "image/tiff", std::string("II*\0...", 7)};
    const MailPart ps{"e.ps", "application/postscript", "%!PS-Adobe-3.0\n..."};
    const MailPart eps{"f.eps", "application/postscript", "%!PS-Adobe-3.0 EPSF-3.0\n..."};
    const MailPart ps_bytes{"g.ps", "application/octet-stream", "%!PS\n..."};
    struct Case {
        const char* what;
        std::vector<MailPart> parts;
        std::size_t documents;  // 0: refused
        const char* error;
    };
    // Octet-stream passes only when its bytes are a known kind, as PNG and PostScript are here.
    // One bad part refuses the whole mail, even after a good PDF, and then no document is
    // returned.
    const Case cases[] = {
        {"the four kinds, in order", {pdf, png, jpeg, tiff}, 4, ""},
        {"a PDF that is none", {pdf, {"x.pdf", "application/pdf", "GIF89a"}}, 0, "x.pdf is no PDF"},
        {"PostScript, EPS by the PostScript type, PostScript as bytes", {ps, eps, ps_bytes}, 3, ""},
        {"a PostScript that is none", {{"x.ps", "application/postscript", "%PDF-1.4"}}, 0, "x.ps is no PostScript"},
        {"octet-stream that is no image",
         {{"x.bin", "application/octet-stream", "MZ"}},
         0,
         "x.bin (application/octet-stream) can not be faxed"},
        {"another type",
         {pdf, {"x.doc", "application/msword", "..."}},
         0,
         "x.doc (application/msword) can not be faxed"},
        {"a name with a line break", {{"a\r\nb", "text/html", ""}}, 0, "a??b (text/html)"},
        {"nothing", {}, 0, "no attachment to fax"},
    };
    for (const Case& c : cases) {
        std::vector<const MailPart*> documents;
        std::string error;
        // The call returns true exactly when documents were found.
        EXPECT_EQ(mail_documents(c.parts, documents, error), c.documents > 0) << c.what;
        EXPECT_EQ(documents.size(), c.documents) << c.what;
        // An empty expected error matches any error text, since finding "" gives 0.
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
        // The documents are pointers into c.parts, in the parts' order, so they are valid only
        // while the parts exist.
        for (std::size_t i = 0; i < documents.size(); ++i) EXPECT_EQ(documents[i], &c.parts[i]) << c.what;
    }
}

TEST(Mail2Fax, TheSameMailToTheSameRecipientIsTheSameSubmission) {
    // A minimal mail with a Message-ID, read with a limit of 1024 bytes per part.
    const std::string with_id = "From: a@b\nMessage-ID: <1@b>\nSubject: 1\n\ntext\n";
    MailMessage m;
    std::string error;
    ASSERT_TRUE(read_mail_message(with_id, 1024, m, error)) << error;
    EXPECT_EQ(m.message_id, "1@b");
    // The id is 32 lowercase hex digits.
    const std::string id = mail_submission_id(m.message_id, "fax@x", with_id);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    struct Case {
        const char* what;
        std::string message_id, recipient, bytes;
        bool same;
    };
    // With a Message-ID, headers a mail server adds leave the id unchanged, but another recipient
    // or another id changes it. Without a Message-ID, the bytes decide.
    const Case cases[] = {
        {"handed over again", "1@b", "fax@x", with_id, true},
        {"the same id, other bytes (headers the mail server added)", "1@b", "fax@x", "Received: x\n" + with_id, true},
        {"to another number", "1@b", "5550100@x", with_id, false},
        {"another mail", "2@b", "fax@x", with_id, false},
        {"no Message-ID: its bytes decide", "", "fax@x", with_id, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mail_submission_id(c.message_id, c.recipient, c.bytes) == id, c.same) << c.what;
    // Without a Message-ID the bytes past an mbox "From " line decide.
    const std::string bare = "From: a@b\n\ntext\n";
    const std::string without = mail_submission_id("", "fax@x", bare);
    // An mbox "From " line in front leaves the id unchanged, while an added byte or another
    // recipient changes it.
    EXPECT_EQ(mail_submission_id("", "fax@x", "From a@b Mon Dec 14 10:00:00 2026\n" + bare), without);
    EXPECT_NE(mail_submission_id("", "fax@x", bare + "more\n"), without);
    EXPECT_NE(mail_submission_id("", "fax@y", bare), without);
}

TEST(Mail2Fax, AMailGivesItsTextAndTheAttachmentsNotTheFormsOfItsBody) {
    // An mbox "From " line, a signed mail holding an HTML body with its
    // picture, an inline photo at the top level and a PDF.
    const std::string mail =
        "From alice@example.org Sun Dec 13 10:00:00 2026\n"
        "From: alice@example.org\nTo: fax@fax.localhost\nSubject: =?UTF-8?B?RmF4IMOg?=\n"
        "MIME-Version: 1.0\nContent-Type: multipart/signed; boundary=s; protocol=\"application/pgp-signature\"\n\n"
        "--s\nContent-Type: multipart/mixed; boundary=m\n\n"
        "--m\nContent-Type: multipart/alternative; boundary=a\n\n"
        "--a\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
        "Gr=FC=DFe\n"
        "--a\nContent-Type: multipart/related; boundary=r\n\n"
        "--r\nContent-Type: text/html\n\n<p>Gr&uuml;&szlig;e<img src=cid:logo></p>\n"
        "--r\nContent-Type: image/png\nContent-ID: <logo>\n\nlogo\n"
        "--r--\n--a--\n"
        "--m\nContent-Type: image/jpeg\nContent-Disposition: inline; filename=photo.jpg\n"
        "Content-Transfer-Encoding: base64\n\n/9j/4A==\n"
        "--m\nContent-Type: application/pdf; name=letter.pdf\nContent-Disposition: attachment; filename=letter.pdf\n"
        "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n"
        "--m--\n"
        "--s\nContent-Type: application/pgp-signature\n\nsignature\n--s--\n";
    MailMessage m;
    std::string error;
    // read_mail_message fills m, or returns false with the reason in error.
    ASSERT_TRUE(read_mail_message(mail, 1024, m, error)) << error;
    // The encoded subject comes back as UTF-8 text.
    EXPECT_EQ(m.subject, "Fax \xc3\xa0");
    // The quoted-printable ISO-8859-1 body is decoded into UTF-8. The HTML form of the same body
    // is not used.
    EXPECT_EQ(m.text,
              "Gr\xc3\xbc\xc3\x9f"
              "e");
    // Only the inline photo and the PDF become parts; the HTML body, its linked picture and the
    // signature do not.
    ASSERT_EQ(m.parts.size(), 2u);
    EXPECT_EQ(m.parts[0].name, "photo.jpg");
    // Base64 content is given already decoded.
    EXPECT_EQ(m.parts[0].content, "\xff\xd8\xff\xe0");
    EXPECT_EQ(m.parts[1].type, "application/pdf");
    EXPECT_EQ(m.parts[1].content, "%PDF-1.4\n");

    // With a limit of 3 bytes the whole mail is refused.
    EXPECT_FALSE(read_mail_message(mail, 3, m, error)) << "a part larger than the limit";
    const std::string encrypted =
        "From: a@b\nMIME-Version: 1.0\nContent-Type: multipart/encrypted; boundary=e; "
        "protocol=\"application/pgp-encrypted\"\n\n--e\nContent-Type: application/pgp-encrypted\n\nVersion: 1\n"
        "--e\nContent-Type: application/octet-stream\n\n...\n--e--\n";
    // An encrypted mail is refused with its own message.
    EXPECT_FALSE(read_mail_message(encrypted, 1024, m, error));
    EXPECT_EQ(error, "an encrypted mail can not be faxed");
}

TEST(Mail2Fax, MailSettingsAreReadByWholeNamesAndKeptByTheOtherPrograms) {
    // Keys are read as whole names without regard to case. MailAllow lines add up, each split at
    // commas.
    const std::string text =
        "Margin 10 20\nMailAllow alice@example.org, @example.net\nmailallow bob@example.org\nMailUser fax\n"
        "MailTo office@example.org\nMailFrom fax@example.org\nMailCommand /usr/sbin/sendmail -t -i -oi\nFont 16\n";
    MailConfig m;
    mail_config_parse(m, text);
    EXPECT_EQ(m.allow, (std::vector<std::string>{"alice@example.org", "@example.net", "bob@example.org"}));
    EXPECT_EQ(m.user, "fax");
    EXPECT_EQ(m.to, "office@example.org");
    EXPECT_EQ(m.from, "fax@example.org");
    EXPECT_EQ(m.command, "/usr/sbin/sendmail -t -i -oi");
    // With no MailCommand line, the command is sendmail -t -i.
    EXPECT_EQ(MailConfig{}.command, "/usr/sbin/sendmail -t -i");
    // The first-letter reader must not take MailAllow for Margin, nor
    // MailFrom for Font; kivocfg keeps the lines.
    FaxConfig cfg = config_defaults(send_config);
    // The same text goes through the fax settings reader.
    config_parse(cfg, send_config, text);
    // "Margin 10 20" gives margin_left 20 and margin_top 40 here.
    EXPECT_EQ(cfg.margin_left, 20);
    EXPECT_EQ(cfg.margin_top, 40);
    EXPECT_EQ(cfg.font_size, 16);
    // The saved text is built from cfg and the old text, and each mail line must come through
    // whole, newline included.
    const std::string saved = config_text(cfg, text);
    for (const char* line :
         {"MailAllow alice@example.org, @example.net\n", "MailUser fax\n", "MailTo office@example.org\n",
          "MailFrom fax@example.org\n", "MailCommand /usr/sbin/sendmail -t -i -oi\n"})
        EXPECT_NE(saved.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace kivo

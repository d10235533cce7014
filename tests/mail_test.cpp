// The mail kivod sends: messages built with GMime and handed to a mail
// command that saves what it is given, then parsed back. A received fax's
// PDF arrives byte for byte; nothing from the fax line adds a header or a
// recipient; addresses are checked; the mail command's failures are told.
#include <gmime/gmime.h>
#include <sys/stat.h>

#include <fstream>
#include <gtest/gtest.h>
#include <set>

#include "document/page_png.h"
#include "mail/fax_mail.h"
#include "mail/job_report.h"
#include "mail/mail_command.h"
#include "mail/mailer.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string, which
// the comparisons that use it then fail on.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The ofstream is a temporary, flushed and closed at the end of its statement, so chmod acts on
// the finished file; scripts get 0755 so they can be run as commands.
void write_text(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

// A message parsed back by GMime: its header names, recipients, subject,
// text and attachments.
struct Parsed {
    // A multiset, so a header that appears twice is counted twice and an exact comparison catches
    // a doubled or injected header.
    std::multiset<std::string> headers;
    std::vector<std::string> to, cc, bcc;
    std::string subject, text;
    std::vector<std::pair<std::string, std::string>> attachments;  // file name, bytes
};

// Keeps only the bare address of each mailbox of the given kind: display names are dropped and
// group entries are skipped.
std::vector<std::string> addresses(GMimeMessage* m, GMimeAddressType type) {
    std::vector<std::string> out;
    InternetAddressList* list = g_mime_message_get_addresses(m, type);
    for (int i = 0; i < internet_address_list_length(list); ++i) {
        InternetAddress* a = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_MAILBOX(a))
            out.push_back(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
    }
    return out;
}

// Writes the part's content into a memory stream through its data wrapper, which undoes the
// transfer encoding, and copies the bytes out before the stream is released, so a base64
// attachment comes back as the original bytes.
std::string content_of(GMimePart* part) {
    GMimeStream* mem = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(part), mem);
    const GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
    std::string out(reinterpret_cast<const char*>(bytes->data), bytes->len);
    g_object_unref(mem);
    return out;
}

// Returns an empty Parsed if GMime builds no message, so a garbled message fails every later
// expectation instead of crashing the test.
Parsed parse(const std::string& message) {
    Parsed p;
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(message.data(), message.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* m = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
    if (m == nullptr) return p;
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(m));
    for (int i = 0; i < g_mime_header_list_get_count(headers); ++i)
        p.headers.insert(g_mime_header_get_name(g_mime_header_list_get_header_at(headers, i)));
    p.to = addresses(m, GMIME_ADDRESS_TYPE_TO);
    p.cc = addresses(m, GMIME_ADDRESS_TYPE_CC);
    p.bcc = addresses(m, GMIME_ADDRESS_TYPE_BCC);
    p.subject = g_mime_message_get_subject(m) != nullptr ? g_mime_message_get_subject(m) : "";
    // The continue inside the do loop still reaches g_mime_part_iter_next, so a multipart is
    // passed over without ending the walk. A text part without a file name counts as body text;
    // any other leaf, named or not, becomes an attachment.
    GMimePartIter* it = g_mime_part_iter_new(GMIME_OBJECT(m));
    do {
        GMimeObject* part = g_mime_part_iter_get_current(it);
        if (part == nullptr || !GMIME_IS_PART(part)) continue;
        if (GMIME_IS_TEXT_PART(part) && g_mime_part_get_filename(GMIME_PART(part)) == nullptr) {
            char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
            p.text += text;
            g_free(text);
        } else {
            const char* name = g_mime_part_get_filename(GMIME_PART(part));
            p.attachments.emplace_back(name != nullptr ? name : "", content_of(GMIME_PART(part)));
        }
    } while (g_mime_part_iter_next(it));
    g_mime_part_iter_free(it);
    g_object_unref(m);
    return p;
}

// MailCommand as a script that keeps the message it is given.
struct SavingCommand {
    test::TempDir dir;
    std::string script = dir.path() + "sendmail";
    std::string saved = dir.path() + "message";
    // The script writes its arguments, joined by spaces and ended by a newline, to its own path
    // plus .args, and its whole standard input to saved, so "-t -i" reads back as "-t -i\n".
    SavingCommand() { write_text(script, "#!/bin/sh\necho \"$@\" > \"$0.args\"\ncat > \"" + saved + "\"\n", 0755); }
};

// ASSERT_* cannot be used in a function that returns a value, so a refused setting only marks the
// test failed and s is still returned.
MailSettings settings_with(const std::string& command, const std::string& to = "fax@example.org, root") {
    MailSettings s;
    std::string error;
    EXPECT_TRUE(mail_settings(to, "Fax Service <kivo@example.org>", command, s, error)) << error;
    return s;
}

ReceivedFax received(const std::string& remote_id) {
    ReceivedFax fax;
    fax.folder = "2026-12-13_074905";
    fax.time = "2026-12-13T07:49:05";
    fax.remote_id = remote_id;
    fax.pages = 3;
    fax.refused = 1;
    fax.status = "received";
    fax.reason = "fax received, 1 page refused";
    fax.pdf = "fax.pdf";
    fax.port = "/dev/pts/7";
    return fax;
}

TEST(FaxMail, ThePdfArrivesByteForByteAndTheLineAddsNoHeaderNorRecipient) {
    SavingCommand cmd;
    const MailSettings settings = settings_with(cmd.script + " -t -i");
    EXPECT_EQ(settings.from, "kivo@example.org");
    test::TempDir fax_dir;
    std::string pdf = "%PDF-1.4\n";
    // 7919 is odd, so i * 7919 modulo 256 runs through all 256 values in each block of 256 steps
    // (i = 1 gives 239, i = 2 gives 222); 5000 steps include NUL, CR and LF.
    for (int i = 0; i < 5000; ++i) pdf += static_cast<char>((i * 7919) & 0xFF);  // every byte value, binary
    write_text(fax_dir.path() + "fax.pdf", pdf);
    const std::string hostile = "+1 555\r\nBcc: someone@x\r\nTo: more@x\x1b[2J";
    OutgoingMail mail;
    std::string error;
    ReceivedFax fax = received(hostile);
    fax.caller = "5551234\r\nCc: x@y";  // the numbers a SIP call or the modem gave
    fax.called = "100";
    ASSERT_TRUE(fax_mail(fax, fax_dir.path(), settings.from, settings.to, mail, error)) << error;
    ASSERT_TRUE(send_mail(settings, mail, error)) << error;
    EXPECT_EQ(read_text(cmd.script + ".args"), "-t -i\n");

    const std::string message = read_text(cmd.saved);
    const Parsed p = parse(message);
    EXPECT_EQ(p.to, (std::vector<std::string>{"fax@example.org", "root"}));
    EXPECT_TRUE(p.cc.empty());
    EXPECT_TRUE(p.bcc.empty());
    // Exactly these seven names, each once: the caller fields added neither Cc nor Bcc, and no
    // header was doubled.
    EXPECT_EQ(p.headers, (std::multiset<std::string>{"From", "To", "Subject", "Date", "Message-Id", "MIME-Version",
                                                     "Auto-Submitted"}));
    // The identifier is in the subject and the text, its control
    // characters replaced, and nowhere else.
    EXPECT_EQ(p.subject, "Fax from +1 555??Bcc: someone@x??To: more@x?[2J (3 pages)");
    EXPECT_NE(p.text.find("Caller:    +1 555??Bcc: someone@x??To: more@x?[2J\n"), std::string::npos) << p.text;
    // Checked on the raw text as well, so a Bcc line at the start of any line is caught whatever
    // the parser makes of it.
    EXPECT_EQ(message.find("\nBcc:"), std::string::npos);
    EXPECT_EQ(message.find('\x1b'), std::string::npos);
    EXPECT_NE(p.text.find("Number:    5551234??Cc: x@y\nDialled:   100\n"), std::string::npos) << p.text;
    EXPECT_TRUE(p.cc.empty());
    EXPECT_NE(p.text.find("Pages:     3\n"), std::string::npos);
    EXPECT_NE(p.text.find("Received:  2026-12-13 07:49:05\n"), std::string::npos);
    EXPECT_NE(p.text.find("Refused:   1 page was refused"), std::string::npos);
    ASSERT_EQ(p.attachments.size(), 1u);
    EXPECT_EQ(p.attachments[0].first, "fax-2026-12-13_074905.pdf");
    EXPECT_TRUE(p.attachments[0].second == pdf) << "the PDF differs";
}

TEST(FaxMail, AnIdentifierInAnotherScriptIsEncodedNotSpliced) {
    SavingCommand cmd;
    const MailSettings settings = settings_with(cmd.script);
    OutgoingMail mail;
    std::string error;
    ReceivedFax fax = received("Bür\xc2\x85o \xe2\x98\x8e");  // a C1 control in UTF-8, then a telephone sign
    // With no PDF named, fax_mail succeeds even for a folder that does not exist, and the mail
    // carries no attachment but a line saying so.
    fax.pdf.clear();
    ASSERT_TRUE(fax_mail(fax, "/nonexistent", settings.from, settings.to, mail, error)) << error;
    ASSERT_TRUE(send_mail(settings, mail, error)) << error;
    const std::string message = read_text(cmd.saved);
    const Parsed p = parse(message);
    // The two-byte C1 control becomes a single "?", so replacement works per character, not per
    // byte, while the printable telephone sign passes unchanged.
    EXPECT_EQ(p.subject, "Fax from Bür?o \xe2\x98\x8e (3 pages)");
    // Takes the raw Subject line up to the next newline and requires an encoded word in it, so the
    // non-ASCII text is not sent as bare UTF-8 in the header.
    const std::size_t subject = message.find("\nSubject: ");
    ASSERT_NE(subject, std::string::npos);
    EXPECT_NE(message.substr(subject, message.find('\n', subject + 1) - subject).find("=?UTF-8?"), std::string::npos)
        << "an encoded word, not raw UTF-8";
    EXPECT_NE(p.text.find("Caller:    Bür?o \xe2\x98\x8e\n"), std::string::npos) << p.text;
    EXPECT_TRUE(p.attachments.empty());
    EXPECT_NE(p.text.find("No PDF was written"), std::string::npos);
    // A PDF the record names but that is gone: no mail, a reason.
    fax.pdf = "fax.pdf";
    EXPECT_FALSE(fax_mail(fax, "/nonexistent", settings.from, settings.to, mail, error));
    EXPECT_NE(error.find("fax.pdf"), std::string::npos);
}

// Reads four bytes from at, most significant first; the caller must keep at + 4 within the string,
// as the size check before it does. At 16 a PNG holds the IHDR width: 8 signature bytes, 4 of
// chunk length, 4 of chunk type.
std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = at; i < at + 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
    return v;
}

TEST(JobReport, SaysWhatBecameOfTheJobEachAttemptAndShowsTheFirstPage) {
    SavingCommand cmd;
    const MailSettings settings = settings_with(cmd.script);
    Job job;
    job.id = 12;
    job.number = "5550100";
    job.state = JobState::done;
    job.pages = 2;
    job.pages_confirmed = 2;
    job.reason = "delivered";
    job.submitted = 1'800'000'000;
    // The first attempt ended busy with the modem's answer BUSY, the second delivered pages 1 to
    // 2; each appears as one attempt line of the report.
    std::vector<Attempt> attempts(2);
    attempts[0] = {12, 1, 1'800'000'010, 1'800'000'040, "/dev/ttyS0", 1, 0, false, true, CallOutcome::busy, "BUSY"};
    attempts[1] = {12, 2, 1'800'000'300, 1'800'000'360, "/dev/ttyS1", 1, 2, true, true, CallOutcome::delivered, ""};
    const std::string page = KIVO_SOURCE_DIR "/tests/fixtures/send/cp437-standard.fax";
    std::string error;
    ASSERT_TRUE(send_mail(settings, job_report(job, attempts, page, settings.from, "ann@example.org"), error)) << error;
    Parsed p = parse(read_text(cmd.saved));
    EXPECT_EQ(p.to, std::vector<std::string>{"ann@example.org"});
    EXPECT_EQ(p.subject, "Fax to 5550100: delivered (2 of 2 pages)");
    for (const char* line : {"Your fax to 5550100 was delivered.\n", "Number:     5550100\n",
                             "Pages:      2 of 2 confirmed by the receiving fax machine\n", "Attempts (2):\n",
                             "  /dev/ttyS0  busy (BUSY)\n", "  /dev/ttyS1  delivered, pages 1-2 confirmed\n"})
        EXPECT_NE(p.text.find(line), std::string::npos) << line << " in\n" << p.text;
    ASSERT_EQ(p.attachments.size(), 1u);
    EXPECT_EQ(p.attachments[0].first, "fax-12-page-1.png");
    const std::string& png = p.attachments[0].second;
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(big_endian(png, 16), static_cast<std::uint32_t>(report_picture_width));
    // The first page itself, at the job's resolution.
    BitImage bits;
    double lines_per_inch = 0;
    // Decoding the same fixture and rendering it with page_png must give the attached PNG byte for
    // byte.
    ASSERT_TRUE(read_page_file_bits(page, bits, lines_per_inch, error)) << error;
    EXPECT_TRUE(png == page_png(bits, 98.0, report_picture_width));

    // Failed, its pages gone: the report still goes, without the picture.
    job.state = JobState::failed;
    job.pages_confirmed = 1;
    job.reason = "failed: no fax machine answered";
    attempts.resize(1);
    ASSERT_TRUE(send_mail(settings, job_report(job, attempts, "/nonexistent/p001.fax", settings.from, "ann"), error))
        << error;
    p = parse(read_text(cmd.saved));
    EXPECT_EQ(p.to, std::vector<std::string>{"ann"}) << "a local account";
    EXPECT_EQ(p.subject, "Fax to 5550100: failed (1 of 2 pages)");
    EXPECT_NE(p.text.find("could not be delivered"), std::string::npos);
    EXPECT_NE(p.text.find("Result:     failed: no fax machine answered\n"), std::string::npos);
    EXPECT_NE(p.text.find("No picture of the first page"), std::string::npos);
    EXPECT_TRUE(p.attachments.empty());
}

TEST(MailAddresses, OnlyAddressesAreTaken) {
    struct Case {
        const char* text;
        bool list_ok;
        bool one_ok;  // as a job's report address
    };
    // Each text is tried as a list of recipients and as a single report address: a local account
    // and a two-address list pass only as a list, while a line break, a group, an empty text, a
    // missing local part or an empty address fail both.
    const Case cases[] = {
        {"ann@example.org", true, true},
        {"Ann Lee <ann@example.org>", true, true},
        {"root", true, false},
        {"ann@example.org, bob@example.org", true, false},
        {"ann@example.org\r\nBcc: someone@x", false, false},
        {"ann@example.org\nBcc: someone@x", false, false},
        {"", false, false},
        {"friends: ann@example.org;", false, false},
        {"@example.org", false, false},
        {"<>", false, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> list;
        std::string one, error;
        EXPECT_EQ(parse_mail_addresses(c.text, list, error), c.list_ok) << c.text;
        EXPECT_EQ(parse_one_mail_address(c.text, one, error), c.one_ok) << c.text;
        if (c.one_ok) {
            EXPECT_EQ(one, "ann@example.org");
        }
    }
    MailSettings s;
    std::string error;
    // rfind at position 0 is a starts-with test: the refusal begins with the field's name.
    EXPECT_FALSE(mail_settings("fax@example.org\r\nBcc: x@y", "", "", s, error));
    EXPECT_EQ(error.rfind("MailTo: ", 0), 0u) << error;
    EXPECT_FALSE(mail_settings("", "a@example.org, b@example.org", "", s, error));
    // With every field empty the settings are still read: mail is off, the command is the default
    // sendmail words, and the sender is a default address.
    ASSERT_TRUE(mail_settings("", "", "", s, error));
    EXPECT_FALSE(s.on);
    EXPECT_EQ(s.command, (std::vector<std::string>{"/usr/sbin/sendmail", "-t", "-i"}));
    EXPECT_NE(s.from.find('@'), std::string::npos) << "a default sender";
}

TEST(MailCommand, FailuresAreToldInOneLine) {
    test::TempDir dir;
    const std::string refuses = dir.path() + "refuses";
    // Reads all its input before failing, so the failure is judged by the exit status; of the two
    // lines it writes to standard error, only the last reaches the error.
    write_text(refuses, "#!/bin/sh\ncat >/dev/null\necho 'first line' >&2\necho 'no such user: ann' >&2\nexit 67\n",
               0755);
    const std::string deaf = dir.path() + "deaf";  // reads nothing, succeeds
    write_text(deaf, "#!/bin/sh\nexit 0\n", 0755);
    const std::string slow = dir.path() + "slow";
    write_text(slow, "#!/bin/sh\nexec sleep 30\n", 0755);
    // 1 << 20 is 1,048,576 bytes, so with the slow command the write can block and the 1 s limit
    // must still end the run.
    const std::string big(1 << 20, 'x');  // more than a pipe holds
    std::string error;
    EXPECT_FALSE(run_mail_command({refuses}, big, 30, error));
    EXPECT_EQ(error, refuses + " ended with status 67: no such user: ann");
    error.clear();
    EXPECT_TRUE(run_mail_command({deaf}, big, 30, error)) << "a command that does not read is judged by its status";
    // A command that cannot be started is refused with the system's reason, which contains "No
    // such file".
    EXPECT_FALSE(run_mail_command({dir.path() + "missing", "-t"}, "x", 30, error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    EXPECT_FALSE(run_mail_command({slow}, big, 1, error));
    EXPECT_NE(error.find("did not end within 1 s"), std::string::npos) << error;
    // Spaces and tabs both separate words; leading, trailing and repeated ones give no empty word.
    EXPECT_EQ(mail_command_words("  /usr/sbin/sendmail\t-t  -i "),
              (std::vector<std::string>{"/usr/sbin/sendmail", "-t", "-i"}));
}

}  // namespace
}  // namespace kivo

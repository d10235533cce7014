#include "mail/fax_mail.h"

#include <fstream>
#include <sstream>

namespace kivo {

namespace {

std::string plural(int n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

bool read_whole(const std::string& path, std::string& data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    data = bytes.str();
    return !in.bad();
}

}  // namespace

bool fax_mail(const ReceivedFax& fax, const std::string& folder, const std::string& from,
              const std::vector<std::string>& to, OutgoingMail& mail, std::string& error) {
    const std::string caller = mail_printable(fax.remote_id);
    std::string when = fax.time;
    if (when.size() > 10 && when[10] == 'T') when[10] = ' ';
    mail.from = from;
    mail.to = to;
    mail.subject = "Fax" + (caller.empty() ? std::string() : " from " + caller) + " (" +
                   plural(fax.pages, "page", "pages") + ")" + (fax.status == "received" ? "" : ", " + fax.status);
    std::ostringstream text;
    text << "A fax came in" << (caller.empty() ? "" : " from " + caller) << ".\n\n";
    text << "Caller:    " << (caller.empty() ? "(no identifier sent)" : caller) << "\n";
    if (!fax.caller.empty()) text << "Number:    " << mail_printable(fax.caller) << "\n";
    if (!fax.called.empty()) text << "Dialled:   " << mail_printable(fax.called) << "\n";
    text << "Received:  " << mail_printable(when) << "\n";
    text << "Pages:     " << fax.pages << "\n";
    if (fax.refused > 0)
        text << "Refused:   " << plural(fax.refused, "page was", "pages were")
             << " refused as unreadable (the sender was asked to send again)\n";
    text << "Result:    " << mail_printable(fax.reason) << "\n";
    text << "Port:      " << mail_printable(fax.port) << "\n";
    text << "Folder:    " << mail_printable(folder) << "\n";
    if (fax.pdf.empty()) {
        text << "\nNo PDF was written for this call; its page files are in the folder.\n";
    } else {
        MailAttachment pdf;
        if (!read_whole(folder + "/" + fax.pdf, pdf.data)) {
            error = folder + "/" + fax.pdf + ": can not be read";
            return false;
        }
        pdf.file_name = "fax-" + fax.folder + ".pdf";
        pdf.content_type = "application/pdf";
        mail.attachments.push_back(std::move(pdf));
        text << "\nThe fax is attached as a PDF.\n";
    }
    mail.text = text.str();
    return true;
}

}  // namespace kivo

#include "service/address_book.h"

#include <algorithm>
#include <cstdint>

#include "send/command_line.h"
#include "service/log_line.h"
#include "service/requests.h"

namespace kivo {

namespace {

// Characters that show nothing yet change how text around them reads:
// the bidirectional controls (which can show a name backwards) and the
// zero-width ones (which make two names that look the same differ).
bool invisible_format(std::uint32_t code) {
    return code == 0x00AD || code == 0x061C || code == 0x180E || (code >= 0x200B && code <= 0x200F) ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2060 && code <= 0x2069) || code == 0xFEFF;
}

// Printable UTF-8 of 1 to max_book_text_chars characters; `what` names it
// in the message. Invisible characters are taken only where an entry
// made before they were refused is named (to remove or use it).
std::string text_error(const std::string& text, const char* what, bool invisible_ok = false) {
    if (text.size() > max_book_text_bytes) return std::string(what) + " is longer than 64 characters";
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++chars) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) return std::string(what) + " is not UTF-8 text";
        std::uint32_t code = length == 1 ? c : c & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return std::string(what) + " is not UTF-8 text";
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and what lies beyond Unicode are no text.
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
            return std::string(what) + " is not UTF-8 text";
        if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) return std::string(what) + " holds a control character";
        if (!invisible_ok && invisible_format(code))
            return std::string(what) + " holds an invisible character (a direction mark or a zero-width one)";
        i += length;
    }
    if (chars > max_book_text_chars) return std::string(what) + " is longer than 64 characters";
    if (!text.empty() && (text.front() == ' ' || text.back() == ' '))
        return std::string(what) + " begins or ends with a blank";
    return "";
}

}  // namespace

std::string book_name_error(const std::string& name) {
    if (name.empty()) return "an entry needs a name";
    if (std::string error = text_error(name, "the name"); !error.empty()) return error;
    if (dialable(name)) return "the name " + name + " would be dialled as a number";
    return "";
}

std::string book_company_error(const std::string& company) { return text_error(company, "the company"); }

std::string AddressBook::add(const Peer& asker, BookEntry entry) {
    if (std::string error = book_name_error(entry.name); !error.empty()) return error;
    // Kept in composed form, as it is compared.
    entry.name = book_name_nfc(entry.name);
    if (std::string error = book_name_error(entry.name); !error.empty()) return error;
    if (std::string error = book_company_error(entry.company); !error.empty()) return error;
    if (!dialable(entry.number)) return bad_number_message();
    if (entry.shared && !asker.admin) return "only the kivo group adds shared entries";
    entry.owner = entry.shared ? 0 : asker.uid;
    const std::size_t most = entry.shared ? limits_.shared : limits_.personal;
    if (store_.entry_count(entry.shared, entry.owner) >= most)
        return std::string(entry.shared ? "the shared" : "your") + " address book is full: it holds " +
               std::to_string(most) + " entries (" + (entry.shared ? "BookEntriesShared" : "BookEntriesPersonal") +
               " in kivo.cfg); remove one first";
    if (!store_.add_entry(entry))
        return std::string(entry.shared ? "the shared" : "your") + " address book has " + entry.name + " already";
    return "";
}

std::string AddressBook::remove(const Peer& asker, bool shared, const std::string& name) {
    if (std::string error = text_error(name, "the name", true); !error.empty() || name.empty())
        return "no entry of that name";
    if (shared && !asker.admin) return "only the kivo group removes shared entries";
    if (!store_.remove_entry(shared, asker.uid, name))
        return std::string("no entry ") + name + " in " + (shared ? "the shared" : "your") + " address book";
    return "";
}

BookPage AddressBook::list(const Peer& asker, std::size_t offset, std::size_t limit) {
    BookPage page;
    page.offset = offset;
    page.total = store_.entry_count(false, asker.uid) + store_.entry_count(true, 0);
    page.entries = store_.entries(asker.uid, offset, std::min(limit, max_book_page));
    return page;
}

Recipient AddressBook::resolve(const Peer& asker, const std::string& given) {
    if (dialable(given)) return Recipient{given, "", ""};
    // Neither a number nor text a name can be: told as a number.
    if (!text_error(given, "the name", true).empty() || given.empty()) return Recipient{"", "", bad_number_message()};
    std::optional<BookEntry> found = store_.find_entry(false, asker.uid, given);
    if (!found) found = store_.find_entry(true, 0, given);
    // Unknown and holding a digit: more likely a number mistyped than a name.
    const bool digit = given.find_first_of("0123456789") != std::string::npos;
    if (!found && digit) return Recipient{"", "", bad_number_message()};
    if (!found) return Recipient{"", "", "no entry " + given + " in the address book, and no number"};
    return Recipient{found->number, found->name, ""};
}

}  // namespace kivo

// The address book's rules, whoever asks: what a name may be, who may add
// and remove which entries, and a name given where a number is expected,
// found for the asker (their own entries first, then the shared ones).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "queue/address_book_store.h"
#include "service/peer.h"

namespace kivo {

// A name or a company is 1 to 64 characters of printable UTF-8.
inline constexpr std::size_t max_book_text_chars = 64;
// Its bytes at most (four per character).
inline constexpr std::size_t max_book_text_bytes = 4 * max_book_text_chars;

// Why `name` can not name an entry (empty when it can): not printable
// text of 1 to 64 characters (control characters, and the invisible ones
// that reorder or join text, are not printable here), blanks at its ends,
// or a name that would be dialled as a number ("5551234" stays a number).
std::string book_name_error(const std::string& name);
// The same for a company (which may be empty and may look like anything).
std::string book_company_error(const std::string& company);

// A number or a name as the asker gave it, made the number to dial.
struct Recipient {
    std::string number;  // what is dialled
    std::string name;    // the entry's name, empty when a number was given
    std::string error;   // why neither (one line), empty when found
};

// Entries a book may hold: each user's own, and the shared one
// (BookEntriesPersonal and BookEntriesShared in kivo.cfg).
struct BookLimits {
    std::size_t personal = 1000;
    std::size_t shared = 10000;
};

// A list answers with this many entries at most.
inline constexpr std::size_t max_book_page = 100;

// A page of the asker's entries (their own and the shared ones, by name),
// and how many there are in all.
struct BookPage {
    std::vector<BookEntry> entries;
    std::size_t offset = 0;
    std::size_t total = 0;
};

class AddressBook {
public:
    explicit AddressBook(AddressBookStore& store, BookLimits limits = {}) : store_(store), limits_(limits) {}

    // Each returns why it was refused (one line), empty when done. A
    // shared entry is added and removed by the kivo group only.
    std::string add(const Peer& asker, BookEntry entry);
    std::string remove(const Peer& asker, bool shared, const std::string& name);
    // The asker's own entries and the shared ones: at most `limit` (and
    // max_book_page) from the `offset`th on.
    BookPage list(const Peer& asker, std::size_t offset, std::size_t limit);

    // `given` as a number when it dials one, else as the name of one of
    // the asker's entries, else of a shared one. A name found in neither
    // is told as unknown, or as a bad number when it holds a digit.
    Recipient resolve(const Peer& asker, const std::string& given);

private:
    AddressBookStore& store_;
    BookLimits limits_;
};

}  // namespace kivo

// The address book as kivod keeps it: entries of a name, a company and a
// fax number, each either one user's own or shared by everyone. Nothing
// here knows how it is stored; SqliteQueue keeps it beside the jobs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo {

struct BookEntry {
    bool shared = false;      // everyone's; added and removed by the kivo group
    std::uint32_t owner = 0;  // a personal entry's user (unused when shared)
    std::string name;         // unique in its scope by its book_name_key
    std::string company;
    std::string number;  // a dial string kivod dials
};

// A name as it is kept: in Unicode's composed form (NFC), so that "Ä"
// typed as one character or as A and a combining mark is one name. Text
// that is not UTF-8 is given back as it is.
std::string book_name_nfc(const std::string& name);
// The key a name is unique by within its scope: the name case-folded, in
// composed form ("Ärger", "ärger" and "A\u0308rger" have one key).
std::string book_name_key(const std::string& name);

// " (NAME)" to follow a job's number where it was chosen by an entry's
// name, every control character a '?'; empty for none.
std::string recipient_suffix(const std::string& recipient);

// Every call may throw StoreError.
class AddressBookStore {
public:
    virtual ~AddressBookStore() = default;
    // False when its scope holds that name already (nothing changed).
    virtual bool add_entry(const BookEntry& entry) = 0;
    // False when its scope holds no such name.
    virtual bool remove_entry(bool shared, std::uint32_t owner, const std::string& name) = 0;
    // The entry of that name in one scope.
    virtual std::optional<BookEntry> find_entry(bool shared, std::uint32_t owner, const std::string& name) = 0;
    // `owner`'s personal entries and the shared ones, by name: `limit` of
    // them from the `offset`th on.
    virtual std::vector<BookEntry> entries(std::uint32_t owner, std::size_t offset, std::size_t limit) = 0;
    // The entries in one scope: the shared ones, or `owner`'s own.
    virtual std::size_t entry_count(bool shared, std::uint32_t owner) = 0;
};

}  // namespace kivo

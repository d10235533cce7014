// The address book: entries kept per scope (a user's own, the shared
// ones) with names unique whatever their case, the kivo group's right to
// the shared ones, what a name may be, a name given where a number is
// expected, and the requests that carry the book read with their types
// and sizes checked.
#include "queue/sqlite_queue.h"
#include "send/command_line.h"
#include "service/address_book.h"
#include "service/book_command.h"
#include "service/messages.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>

namespace kivo {
namespace {

// User ids; the same values are the owner column in the rows written directly later on.
constexpr std::uint32_t ann = 1001, bob = 1002;
// clerk's second Peer field is true, and in these tests clerk is the only peer allowed to add or
// remove shared entries.
const Peer ann_user{ann, false}, bob_user{bob, false}, clerk{1003, true};

// Each test gets its own temporary directory holding a queue database. Tests that replace store
// build a new AddressBook over the new queue instead of using book.
class AddressBookTest : public ::testing::Test {
protected:
    test::TempDir dir;
    // Members initialise in declaration order: dir before the queue that lives in it, and the
    // queue before book.
    std::unique_ptr<SqliteQueue> store = std::make_unique<SqliteQueue>(dir.path() + "queue.db");
    AddressBook book{*store};

    // Fields in order: shared, a second field left 0, name, company (empty here) and number.
    static BookEntry entry(const std::string& name, const std::string& number, bool shared = false) {
        return BookEntry{shared, 0, name, "", number};
    }
    // Lists the first page only, which is enough for the few entries these tests add, and tags
    // each entry with its scope.
    std::vector<std::string> names(const Peer& who) {
        std::vector<std::string> out;
        for (const BookEntry& e : book.list(who, 0, max_book_page).entries)
            out.push_back((e.shared ? "shared:" : "own:") + e.name);
        return out;
    }
};

TEST_F(AddressBookTest, EachUserSeesTheirOwnEntriesAndTheSharedOnesKeptAcrossARestart) {
    EXPECT_EQ(book.add(ann_user, BookEntry{false, 0, "Dentist", "Dr. Ng's practice", "555 0100"}), "");
    EXPECT_EQ(book.add(bob_user, entry("Garage", "5550200")), "");
    EXPECT_EQ(book.add(clerk, entry("Head office", "+44 20 5550300", true)), "");
    // Opens the same file again, so the entries checked below must have been stored rather than
    // held in memory.
    store = std::make_unique<SqliteQueue>(dir.path() + "queue.db");
    AddressBook again(*store);
    // The asker's own entry comes before the shared one.
    const std::vector<BookEntry> seen = again.list(ann_user, 0, max_book_page).entries;
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, "Dentist");
    EXPECT_EQ(seen[0].company, "Dr. Ng's practice");
    EXPECT_EQ(seen[0].number, "555 0100");
    EXPECT_FALSE(seen[0].shared);
    EXPECT_EQ(seen[1].name, "Head office");
    EXPECT_TRUE(seen[1].shared);
    // The total counts own and shared entries together, so bob's total is 2.
    EXPECT_EQ(again.list(bob_user, 0, max_book_page).total, 2u)
        << "bob: his garage and the shared entry, not ann's dentist";
}

TEST_F(AddressBookTest, ANameIsUniqueInItsScopeWhateverItsCase) {
    ASSERT_EQ(book.add(ann_user, entry("Dentist", "5550100")), "");
    // The refusal quotes the new entry's name as given, not the stored one.
    EXPECT_EQ(book.add(ann_user, entry("DENTIST", "5550199")), "your address book has DENTIST already");
    EXPECT_EQ(book.add(bob_user, entry("dentist", "5550111")), "") << "another user's scope";
    EXPECT_EQ(book.add(clerk, entry("Dentist", "5550122", true)), "") << "the shared scope";
    EXPECT_EQ(book.add(clerk, entry("dentist", "5550133", true)), "the shared address book has dentist already");
    // The refused duplicate did not replace the first entry's number.
    EXPECT_EQ(book.resolve(ann_user, "dentist").number, "5550100") << "the first entry was kept";
    // Removed by any case of its name, from the asker's own scope only.
    EXPECT_EQ(book.remove(bob_user, false, "DENTIST"), "");
    // Only bob's own entry went; the shared Dentist and ann's entry stay.
    EXPECT_EQ(names(bob_user), (std::vector<std::string>{"shared:Dentist"}));
    EXPECT_EQ(names(ann_user), (std::vector<std::string>{"own:Dentist", "shared:Dentist"}));
    // A second remove finds nothing, and the message quotes the name as given.
    EXPECT_EQ(book.remove(bob_user, false, "Dentist"), "no entry Dentist in your address book");
}

TEST_F(AddressBookTest, OnlyTheKivoGroupAddsAndRemovesSharedEntries) {
    // Refused before anything is stored, as the next check shows.
    EXPECT_EQ(book.add(ann_user, entry("Head office", "5550300", true)), "only the kivo group adds shared entries");
    EXPECT_TRUE(names(ann_user).empty());
    ASSERT_EQ(book.add(clerk, entry("Head office", "5550300", true)), "");
    // ann may not remove the shared entry, and with shared false the lookup covers her own scope
    // only.
    EXPECT_EQ(book.remove(ann_user, true, "Head office"), "only the kivo group removes shared entries");
    EXPECT_EQ(book.remove(ann_user, false, "Head office"), "no entry Head office in your address book");
    // Removal in the shared scope also ignores case.
    EXPECT_EQ(book.remove(clerk, true, "head office"), "");
    EXPECT_TRUE(names(ann_user).empty());
}

TEST_F(AddressBookTest, AnEntryIsRefusedForABadNameCompanyOrNumber) {
    struct Case {
        const char* what;
        BookEntry entry;
        const char* error;
    };
    // One character over the 64-character limit.
    const std::string long_name(65, 'x');
    const char* invisible = "the name holds an invisible character (a direction mark or a zero-width one)";
    // Names made only of dial-string characters are refused because resolve would read them as
    // numbers. Control characters, including the C1 range, bad UTF-8, overlong forms and edge
    // blanks are refused too, and the company is checked like the name.
    const Case cases[] = {
        {"no name", entry("", "5550100"), "an entry needs a name"},
        {"a number as its name", entry("5551234", "5550100"), "the name 5551234 would be dialled as a number"},
        {"a dial string as its name", entry("+1 (555) 0100", "5550100"),
         "the name +1 (555) 0100 would be dialled as a number"},
        {"65 characters", entry(long_name, "5550100"), "the name is longer than 64 characters"},
        {"a control character", entry("Ann\x1b[2J", "5550100"), "the name holds a control character"},
        {"a C1 control character", entry("Ann\xc2\x9b", "5550100"), "the name holds a control character"},
        {"bytes that are no UTF-8", entry("Ann\xff", "5550100"), "the name is not UTF-8 text"},
        {"an overlong form", entry("Ann\xc0\xaf", "5550100"), "the name is not UTF-8 text"},
        {"a blank at its end", entry("Ann ", "5550100"), "the name begins or ends with a blank"},
        {"a number that dials nothing", entry("Ann", "---"), bad_number_message()},
        {"a number with a semicolon", entry("Ann", "555;0100"), bad_number_message()},
        {"a company with a newline", BookEntry{false, 0, "Ann", "Acme\nBcc: x", "5550100"},
         "the company holds a control character"},
        // Invisible characters that reorder text or make two names that look
        // the same differ.
        {"a right-to-left override", entry("Ann\u202Egpj.exe", "5550100"), invisible},
        {"a right-to-left mark", entry("\u200FAnn", "5550100"), invisible},
        {"a first strong isolate", entry("Ann\u2068x", "5550100"), invisible},
        {"an Arabic letter mark", entry("Ann\u061C", "5550100"), invisible},
        {"a zero-width space", entry("An\u200Bn", "5550100"), invisible},
        {"a zero-width joiner", entry("Ann\u200D", "5550100"), invisible},
        {"a word joiner", entry("Ann\u2060", "5550100"), invisible},
        {"a byte order mark", entry("\uFEFFAnn", "5550100"), invisible},
        {"a soft hyphen", entry("An\u00ADn", "5550100"), invisible},
        {"a company with a bidi embedding", BookEntry{false, 0, "Ann", "Acme\u202B", "5550100"},
         "the company holds an invisible character (a direction mark or a zero-width one)"},
    };
    // Each refusal must match its message exactly, and none of the entries may be stored.
    for (const Case& c : cases) EXPECT_EQ(book.add(ann_user, c.entry), c.error) << c.what;
    EXPECT_TRUE(names(ann_user).empty());
    // 64 characters of two bytes each, letters that are no number.
    std::string wide;
    // 64 characters in 128 bytes are accepted, so the limit counts characters, not bytes.
    for (int i = 0; i < 64; ++i) wide += "\xc3\xa9";
    EXPECT_EQ(book.add(ann_user, entry(wide, "5550100")), "");
    // Letters alone make a name, even though they could appear in a dial string.
    EXPECT_EQ(book.add(ann_user, entry("WTP", "5550100")), "") << "a dial string without a digit dials nothing";
}

// Names are one name whatever their case and whichever Unicode form they
// were typed in; an entry kept under an older kivod's key (ASCII letters
// lowered only) is found by its new one after the next start.
TEST_F(AddressBookTest, NamesAreComparedCaseFoldedInComposedForm) {
    // Precomposed capital A with diaeresis; the four spellings below must all collide with it.
    ASSERT_EQ(book.add(ann_user, entry("\u00c4rger GmbH", "5550100")), "");
    // Lower case, decomposed, upper case and decomposed lower case. The message quotes the new
    // name in composed form, as book_name_nfc gives it.
    for (const char* same : {"\u00e4rger gmbh", "A\u0308rger GmbH", "\u00c4RGER GMBH", "a\u0308rger gmbh"})
        EXPECT_EQ(book.add(ann_user, entry(same, "5550199")),
                  "your address book has " + book_name_nfc(same) + " already")
            << same;
    EXPECT_EQ(book.add(ann_user, entry("Stra\u00dfe", "5550101")), "");
    // Folding turns sharp s into ss, so STRASSE collides with Straße.
    EXPECT_NE(book.add(ann_user, entry("STRASSE", "5550102")), "") << "\u00df folds to ss";
    ASSERT_EQ(book.add(ann_user, entry("Cafe\u0301", "5550103")), "");
    // The decomposed Cafe plus combining acute is stored as composed é. The name beginning with a
    // non-ASCII letter is listed last.
    EXPECT_EQ(names(ann_user),
              (std::vector<std::string>{"own:Caf\u00e9", "own:Stra\u00dfe", "own:\u00c4rger GmbH"}))
        << "kept in composed form";
    // The query is folded too: mixed case with a composed capital É finds the entry.
    EXPECT_EQ(book.resolve(ann_user, "caf\u00c9").number, "5550103");
    EXPECT_EQ(book.remove(ann_user, false, "A\u0308RGER GMBH"), "");

    // Two entries an older kivod kept apart, "Öl" and "öl", under its keys.
    store.reset();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir.path() + "queue.db").c_str(), &db), SQLITE_OK);
        // Rows whose name_key is not the folded form: two of ann's that differ only in case, and
        // one with owner -1 that the checks below treat as a shared entry.
        ASSERT_EQ(sqlite3_exec(db,
                               "INSERT INTO address_book (owner, name_key, name, number) VALUES"
                               " (1001, '\u00d6l', '\u00d6l', '5550200'), (1001, '\u00f6l', '\u00f6l', '5550201'),"
                               " (-1, 'm\u00dcller', 'M\u00dcller', '5550202')",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    // A new queue and book over the same file. The expectations below require the stored keys to
    // have been recomputed by then.
    store = std::make_unique<SqliteQueue>(dir.path() + "queue.db");
    AddressBook again(*store);
    // bob finds the shared row through its folded key.
    EXPECT_EQ(again.resolve(bob_user, "M\u00fcller").number, "5550202") << "its key made again";
    // The recomputed key also blocks a new shared entry that differs only in case.
    EXPECT_EQ(again.add(clerk, entry("m\u00fcller", "5550203", true)),
              "the shared address book has m\u00fcller already");
    // Only one of the two rows can hold the folded key; here it is the lower-case one, numbered
    // 5550201.
    EXPECT_EQ(again.resolve(ann_user, "\u00d6L").number, "5550201") << "the one that took the new key";
    // The other row is removed by its exact stored name.
    EXPECT_EQ(again.remove(ann_user, false, "\u00d6l"), "") << "the other found by its exact name";
    EXPECT_EQ(again.remove(ann_user, false, "\u00f6l"), "");
    // Café, Straße and the shared Müller remain: 3.
    EXPECT_EQ(again.list(ann_user, 0, max_book_page).total, 3u);
}

// Each book holds a bounded number of entries (a clear refusal past it),
// and a list comes a page at a time, never more than max_book_page.
TEST_F(AddressBookTest, EachBookHoldsItsLimitAndAListComesAPageAtATime) {
    // Judging by the refusal messages, the limits are 3 personal entries and 2 shared ones.
    AddressBook small(*store, BookLimits{3, 2});
    for (const char* name : {"A1", "A2", "A3"}) ASSERT_EQ(small.add(ann_user, entry(name, "5550100")), "");
    EXPECT_EQ(small.add(ann_user, entry("A4", "5550100")),
              "your address book is full: it holds 3 entries (BookEntriesPersonal in kivo.cfg); remove one first");
    // bob's own book has its own count of entries, separate from ann's.
    EXPECT_EQ(small.add(bob_user, entry("B000", "5550100")), "") << "bob's book is his own";
    for (const char* name : {"S1", "S2"}) ASSERT_EQ(small.add(clerk, entry(name, "5550100", true)), "");
    EXPECT_EQ(small.add(clerk, entry("S3", "5550100", true)),
              "the shared address book is full: it holds 2 entries (BookEntriesShared in kivo.cfg); remove one first");
    // A case-insensitive remove frees a slot, so the refused A4 now fits.
    ASSERT_EQ(small.remove(ann_user, false, "a2"), "");
    EXPECT_EQ(small.add(ann_user, entry("A4", "5550100")), "") << "room again";

    // 150 entries of bob's and the 2 shared ones, by name.
    AddressBook big(*store, BookLimits{1000, 10});
    // With bob's B000 from small, this makes 150 own entries. Together with S1 and S2 the total is
    // 152.
    for (int n = 2; n <= 150; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "B%03d", n);
        ASSERT_EQ(big.add(bob_user, entry(name, "5550100")), "") << name;
    }
    struct Case {
        std::size_t offset, limit;
        std::size_t rows;
        const char* first;
    };
    // In sorted order, index 0 is B000 and index k ≥ 1 is B(k+1), so offset 100 starts at B101
    // with 152 − 100 = 52 rows. Offset 151 is S2, the last entry. A limit of 1000 is cut to
    // max_book_page, and offsets at or past the end give no rows.
    const Case cases[] = {
        {0, 10, 10, "B000"}, {0, 1000, max_book_page, "B000"}, {100, 100, 52, "B101"},
        {151, 100, 1, "S2"}, {152, 100, 0, ""},                 {1'000'000, 1, 0, ""},
    };
    for (const Case& c : cases) {
        const BookPage page = big.list(bob_user, c.offset, c.limit);
        // The total and the echoed offset do not depend on the page asked for.
        EXPECT_EQ(page.total, 152u);
        EXPECT_EQ(page.offset, c.offset);
        ASSERT_EQ(page.entries.size(), c.rows) << c.offset << "+" << c.limit;
        if (c.rows > 0) {
            EXPECT_EQ(page.entries[0].name, c.first) << c.offset;
        }
    }
}

TEST_F(AddressBookTest, ANameWhereANumberIsExpectedIsTheAskersOwnEntryBeforeASharedOne) {
    ASSERT_EQ(book.add(clerk, entry("Head office", "5550300", true)), "");
    ASSERT_EQ(book.add(clerk, entry("Dentist", "5550122", true)), "");
    ASSERT_EQ(book.add(ann_user, entry("dentist", "5550100")), "");
    ASSERT_EQ(book.add(bob_user, entry("Garage", "5550200")), "");
    struct Case {
        Peer who;
        const char* given;
        const char* number;
        const char* name;
        const char* error;
    };
    // Digits pass through with no name. A name resolves to its stored spelling, and ann's own
    // dentist wins over the shared one. bob's Garage is not visible to ann. Text that is neither
    // an entry nor a valid number, such as "Room 5", a semicolon, a control character or nothing
    // at all, gets the bad-number message.
    const Case cases[] = {
        {ann_user, "5551234", "5551234", "", ""},
        {ann_user, "DENTIST", "5550100", "dentist", ""},
        {bob_user, "Dentist", "5550122", "Dentist", ""},
        {ann_user, "head office", "5550300", "Head office", ""},
        {ann_user, "Garage", "", "", "no entry Garage in the address book, and no number"},
        {ann_user, "Nobody", "", "", "no entry Nobody in the address book, and no number"},
        {ann_user, "555;ATZ", "", "", bad_number_message()},
        {ann_user, "Room 5", "", "", bad_number_message()},
        {ann_user, "Ann\x07", "", "", bad_number_message()},
        {ann_user, "", "", "", bad_number_message()},
    };
    for (const Case& c : cases) {
        const Recipient r = book.resolve(c.who, c.given);
        EXPECT_EQ(r.number, c.number) << c.given;
        EXPECT_EQ(r.name, c.name) << c.given;
        EXPECT_EQ(r.error, c.error) << c.given;
    }
}

TEST_F(AddressBookTest, AJobKeepsTheNameItsNumberWasChosenBy) {
    // Reserve, then submit; the recipient's name must survive storage and be returned both by job
    // and by jobs.
    const std::int64_t id = store->reserve(ann, 1'800'000'000);
    NewJob j;
    j.number = "5550100";
    j.owner = ann;
    j.pages = 1;
    j.recipient = "Dentist";
    store->submit(id, j, 1'800'000'000);
    EXPECT_EQ(store->job(id)->recipient, "Dentist");
    EXPECT_EQ(store->jobs(ann).at(0).recipient, "Dentist");
    // The name is wrapped in parentheses, a newline becomes ?, and an empty name adds nothing.
    EXPECT_EQ(recipient_suffix("Dentist"), " (Dentist)");
    EXPECT_EQ(recipient_suffix("A\nB"), " (A?B)");
    EXPECT_EQ(recipient_suffix(""), "");
}

TEST(AddressBookRequests, AreReadWithTheirFieldsTypesAndSizesChecked) {
    Request add;
    add.op = "book_add";
    add.name = "Dentist";
    add.company = "Ng";
    add.number = "5550100";
    add.shared = true;
    Request read;
    std::string error;
    // A request built by request_json must read back with every book field intact.
    ASSERT_TRUE(read_request(request_json(add).dump(), read, error)) << error;
    EXPECT_EQ(read.name, "Dentist");
    EXPECT_EQ(read.company, "Ng");
    EXPECT_EQ(read.number, "5550100");
    EXPECT_TRUE(read.shared);
    struct Case {
        const char* payload;
        bool taken;
    };
    // A 300-character name must be refused by read_request itself.
    const std::string long_name = R"({"op":"book_remove","name":")" + std::string(300, 'x') + R"("})";
    // limit must be a whole number from 1 to 101 exclusive, and offset non-negative. Typed fields
    // must have their JSON type: a number given as an integer or shared given as a string is
    // refused. book_add needs a number and book_remove needs a name.
    const Case cases[] = {
        {R"({"op":"book_list"})", true},
        {R"({"op":"book_list","offset":200,"limit":100})", true},
        {R"({"op":"book_list","limit":101})", false},
        {R"({"op":"book_list","limit":0})", false},
        {R"({"op":"book_list","offset":-1})", false},
        {R"({"op":"book_list","offset":"5"})", false},
        {R"({"op":"book_list","limit":1.5})", false},
        {R"({"op":"book_remove","name":"Dentist"})", true},
        {R"({"op":"book_add","name":"Dentist"})", false},
        {R"({"op":"book_add","name":"Dentist","number":5550100})", false},
        {R"({"op":"book_remove","name":"Dentist","shared":"yes"})", false},
        {R"({"op":"book_remove"})", false},
        {long_name.c_str(), false},
    };
    for (const Case& c : cases) EXPECT_EQ(read_request(c.payload, read, error), c.taken) << c.payload;
}

TEST(AddressBookCommand, TheWordsAfterBookAreARequestOrAUsageError) {
    struct Case {
        std::vector<std::string> words;
        const char* op;  // nullptr: usage
        const char* name;
        const char* number;
        const char* company;
        bool shared;
    };
    // Options may come before, between or after the positional words. --company needs a value,
    // remove takes one name and no company, list takes no argument, and an unknown or empty
    // command is a usage error.
    const Case cases[] = {
        {{"list"}, "book_list", "", "", "", false},
        {{"add", "Dentist", "5550100"}, "book_add", "Dentist", "5550100", "", false},
        {{"add", "--shared", "Head office", "5550300", "--company", "Acme"},
         "book_add",
         "Head office",
         "5550300",
         "Acme",
         true},
        {{"add", "Dentist", "--company", "Ng", "5550100"}, "book_add", "Dentist", "5550100", "Ng", false},
        {{"remove", "--shared", "Head office"}, "book_remove", "Head office", "", "", true},
        {{"remove", "Dentist", "5550100"}, nullptr, "", "", "", false},
        {{"add", "Dentist"}, nullptr, "", "", "", false},
        {{"add", "Dentist", "5550100", "--company"}, nullptr, "", "", "", false},
        {{"remove", "--company", "Ng", "Dentist"}, nullptr, "", "", "", false},
        {{"list", "all"}, nullptr, "", "", "", false},
        {{"drop"}, nullptr, "", "", "", false},
        {{}, nullptr, "", "", "", false},
    };
    for (const Case& c : cases) {
        const std::optional<Request> r = book_request(c.words);
        // A usage error is an empty optional.
        ASSERT_EQ(r.has_value(), c.op != nullptr) << testing::PrintToString(c.words);
        if (!r) continue;
        EXPECT_EQ(r->op, c.op);
        EXPECT_EQ(r->name, c.name);
        EXPECT_EQ(r->number, c.number);
        EXPECT_EQ(r->company, c.company);
        EXPECT_EQ(r->shared, c.shared);
    }
}

TEST(AddressBookCommand, AListAnswerIsPrintedInPrintableLinesOrNotUnderstood) {
    std::vector<std::string> lines;
    // The company holds an ESC control sequence that must not reach the terminal.
    const auto answer = nlohmann::json::parse(
        R"({"ok":true,"entries":[{"name":"Dentist","company":"Ng\u001b[2J","number":"5550100","shared":false},)"
        R"({"name":"Head office","company":"","number":"5550300","shared":true}],"offset":0,"total":7})");
    std::size_t total = 0;
    ASSERT_TRUE(book_list_lines(answer, lines, total));
    EXPECT_EQ(total, 7u);
    // Lines are tab-separated scope, name, number and company; own entries are called personal and
    // the ESC byte is printed as ?.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"personal\tDentist\t5550100\tNg?[2J", "shared\tHead office\t5550300\t"}));
    // A missing or non-array entries, a non-string name, an entry without a number, or a missing
    // or non-number total all make the answer not understood.
    for (const char* bad : {R"({"ok":true})", R"({"ok":true,"entries":[{"name":1,"number":"1"}],"total":1})",
                            R"({"ok":true,"entries":[{"name":"A"}],"total":1})",
                            R"({"ok":true,"entries":{},"total":1})",
                            R"({"ok":true,"entries":[]})", R"({"ok":true,"entries":[],"total":"1"})"})
        EXPECT_FALSE(book_list_lines(nlohmann::json::parse(bad), lines, total)) << bad;
}

}  // namespace
}  // namespace kivo

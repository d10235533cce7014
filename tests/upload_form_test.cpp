// The web page's upload form read as its parts arrive: files to disk as
// d01.. under the form's folder (never a name the browser gave), fields in
// memory within their bounds, every bound refused with its status and one
// line; and the uploads under way counted per user and in all.
#include "web/upload_form.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// One form part as the test feeds it: the field name, the browser's file name (empty for a plain
// field) and the body split into pieces, each piece going to its own data() call so that a bound
// can be crossed partway through a part.
struct Part {
    std::string name, filename;
    std::vector<std::string> pieces;
};

// Reads the whole file as raw bytes, so the uploads can be compared byte for byte with what was
// sent.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(UploadForm, HostileFormsAreRefusedAtTheirBoundWithAStatusAndALine) {
    // Bounds small enough to cross with a few bytes: 10 bytes of files in all, 2 files, 8 bytes
    // per field and 3 fields. In the expected lines the 10-byte bound appears as 0 MB.
    UploadLimits small;
    small.bytes = 10;
    small.files = 2;
    small.field_bytes = 8;
    small.fields = 3;
    // 11 bytes is one past the file bound and three past the field bound.
    const std::string big(11, 'x');
    const struct {
        const char* what;
        std::vector<Part> parts;
        int status;  // 0: taken
        const char* error;
    } cases[] = {
        {"two files and fields", {{"number", "", {"555", "0100"}}, {"files", "a.txt", {"hello"}}, {"files", "b", {}}}, 0,
         ""},
        {"files past the bytes in pieces", {{"files", "a", {"123456"}}, {"files", "b", {"1234", "5"}}}, 413,
         "the files are larger than 0 MB together"},
        {"one file past the bytes", {{"files", "a", {big}}}, 413, "the files are larger than 0 MB together"},
        {"more files than a fax takes", {{"files", "a", {}}, {"files", "b", {}}, {"files", "c", {}}}, 400,
         "a fax takes 1 to 2 files"},
        {"a field too long", {{"number", "", {"12345", "6789"}}}, 400, "a field of the form is too long"},
        {"too many fields", {{"a", "", {}}, {"b", "", {}}, {"c", "", {}}, {"d", "", {}}}, 400,
         "the form has too many fields"},
        {"a repeated field costs nothing", {{"a", "", {"1"}}, {"a", "", {big}}, {"a", "", {big}}}, 0, ""},
        {"a path as the file's name", {{"files", "../../queue.db", {"x"}}}, 0, ""},
    };
    // Each case gets a fresh temporary folder and form, so no case sees another's files or counts.
    for (const auto& c : cases) {
        test::TempDir dir;
        const std::string folder = dir.path() + "upload";
        UploadForm form(folder, small);
        bool ok = true;
        for (const Part& p : c.parts) {
            // The && chain stops calling the form at the first refusal. For example, in the pieces
            // case file b's "5" makes 6 + 4 + 5 = 15 bytes, which is past 10, and nothing after it
            // is fed.
            ok = ok && form.part(p.name, p.filename);
            for (const std::string& piece : p.pieces) ok = ok && form.data(piece.data(), piece.size());
        }
        // finish() runs only when every part and piece was taken.
        ok = ok && form.finish();
        EXPECT_EQ(ok, c.status == 0) << c.what;
        EXPECT_EQ(form.status(), c.status) << c.what;
        EXPECT_EQ(form.error(), c.error) << c.what;
        if (c.status != 0) {
            // Once refused, the form must turn away even a fresh file part.
            EXPECT_FALSE(form.part("files", "more")) << c.what << ": nothing more once refused";
        }
        EXPECT_FALSE(fs::exists(dir.path() + "queue.db")) << c.what;
        // The file byte count may stop one past the bound (11 here) but must never hold the pieces
        // case's full 15.
        EXPECT_LE(form.bytes(), small.bytes + 1) << c.what;
    }
}

TEST(UploadForm, FilesGoToDiskUnderTheirNumbersAndFieldsKeepTheirFirstValue) {
    test::TempDir dir;
    const std::string folder = dir.path() + "upload";
    UploadForm form(folder, UploadLimits{});
    // The number field arrives in two pieces and must be joined as "5550" + "100".
    ASSERT_TRUE(form.part("number", ""));
    ASSERT_TRUE(form.data("5550", 4));
    ASSERT_TRUE(form.data("100", 3));
    // The name carries an escape sequence, which must not survive into names().
    ASSERT_TRUE(form.part("files", "letter\x1b[31m.pdf"));
    ASSERT_TRUE(form.data("%PDF-", 5));
    ASSERT_TRUE(form.data("1.4", 3));
    // A file part with no name and no data must still become an empty d02.
    ASSERT_TRUE(form.part("files", ""));
    // A later value for a field already given, or for the files part's name, does not replace the
    // first value. An unseen field such as resolution is taken.
    ASSERT_TRUE(form.field_value("number", "999"));
    ASSERT_TRUE(form.field_value("files", "not a file"));
    ASSERT_TRUE(form.field_value("resolution", "fine"));
    ASSERT_TRUE(form.finish());
    EXPECT_EQ(form.field("number"), "5550100");
    EXPECT_EQ(form.field("resolution"), "fine");
    // An absent field reads as an empty string.
    EXPECT_EQ(form.field("missing"), "");
    ASSERT_EQ(form.names().size(), 2u);
    EXPECT_EQ(form.names()[0].find('\x1b'), std::string::npos) << "names are kept printable";
    EXPECT_EQ(contents(folder + "/d01"), "%PDF-1.4");
    EXPECT_EQ(contents(folder + "/d02"), "");
    // Only file bytes count: 5 + 3 from the PDF pieces, nothing from the fields.
    EXPECT_EQ(form.bytes(), 8u);
    // The folder holds exactly the two numbered files and nothing named by the browser.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

TEST(UploadSlots, EachUserHasAFewAndAllTogetherAFewMore) {
    // At most 2 uploads per user and 3 in all.
    UploadSlots slots(2, 3);
    std::string why;
    EXPECT_TRUE(slots.take(1000, why));
    EXPECT_TRUE(slots.take(1000, why));
    EXPECT_FALSE(slots.take(1000, why));
    EXPECT_EQ(why, "you have 2 uploads under way already; try again when one is done");
    // User 1001 takes the third place in all. This leaves 1002 refused by the total, not by a
    // per-user count.
    EXPECT_TRUE(slots.take(1001, why)) << "another user is not behind the first";
    EXPECT_FALSE(slots.take(1002, why));
    EXPECT_EQ(why, "too many uploads are under way; try again later");
    // Freeing one of 1000's places lets 1002 in.
    slots.give(1000);
    EXPECT_TRUE(slots.take(1002, why));
    // Giving back a place never taken must not lower the total, so 1003 still finds all 3 places
    // held.
    slots.give(1003);  // never taken: changes nothing
    EXPECT_FALSE(slots.take(1003, why));
}

}  // namespace
}  // namespace kivo

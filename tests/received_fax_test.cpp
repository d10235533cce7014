// The record kivod keeps of each received fax (received/<folder>/fax.json):
// written and read back, the caller's identifier kept as data whatever it
// holds, the list newest first and only call folders read.
#include "service/received_fax.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kivo {
namespace {

ReceivedFax sample(const std::string& remote_id) {
    ReceivedFax fax;
    fax.time = "2026-12-13T07:49:05";
    fax.remote_id = remote_id;
    fax.pages = 2;
    fax.refused = 1;
    fax.status = "received";
    fax.reason = "fax received, 1 page refused";
    fax.pdf = "fax.pdf";
    fax.port = "/dev/ttyS0";
    return fax;
}

std::string make_folder(const test::TempDir& dir, const std::string& name) {
    const std::string folder = dir.path() + name;
    std::filesystem::create_directory(folder);
    return folder;
}

TEST(ReceivedFax, WrittenAndReadBackWithAHostileIdentifierKeptAsData) {
    test::TempDir dir;
    const std::string folder = make_folder(dir, "2026-12-13_074905");
    const std::string id = "<b>+1 555</b>\r\nBcc: someone@x\x1b[2J\"\\";
    std::string error;
    ASSERT_TRUE(write_received_fax(folder, sample(id), error)) << error;
    // One JSON object: the control characters escaped, not raw in the file.
    std::ifstream in(folder + "/fax.json");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);

    const std::optional<ReceivedFax> back = read_received_fax(folder + "/");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->folder, "2026-12-13_074905");
    EXPECT_EQ(back->remote_id, id);
    EXPECT_EQ(back->time, "2026-12-13T07:49:05");
    EXPECT_EQ(back->pages, 2);
    EXPECT_EQ(back->refused, 1);
    EXPECT_EQ(back->status, "received");
    EXPECT_EQ(back->reason, "fax received, 1 page refused");
    EXPECT_EQ(back->pdf, "fax.pdf");
    EXPECT_EQ(back->port, "/dev/ttyS0");

    // Bytes that are not UTF-8 do not cost the record.
    ASSERT_TRUE(write_received_fax(folder, sample("ab\xff\xfe"), error)) << error;
    ASSERT_TRUE(read_received_fax(folder));
    EXPECT_EQ(read_received_fax(folder)->remote_id.substr(0, 2), "ab");
}

TEST(ReceivedFax, NoPdfIsNullAndAPathInItsPlaceIsDropped) {
    test::TempDir dir;
    const std::string folder = make_folder(dir, "2026-12-13_074905");
    ReceivedFax fax = sample("x");
    fax.pdf.clear();
    std::string error;
    ASSERT_TRUE(write_received_fax(folder, fax, error)) << error;
    std::ifstream in(folder + "/fax.json");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"pdf\": null"), std::string::npos) << text;
    EXPECT_EQ(read_received_fax(folder)->pdf, "");

    std::ofstream(folder + "/fax.json") << R"({"status": "received", "pdf": "../../etc/passwd"})";
    EXPECT_EQ(read_received_fax(folder)->pdf, "");
    std::ofstream(folder + "/fax.json") << "not a record";
    EXPECT_FALSE(read_received_fax(folder));
}

TEST(ReceivedFax, ListedNewestFirstAndOnlyFromCallFolders) {
    test::TempDir dir;
    std::string error;
    // A second and a tenth call within one second sort by their number.
    for (const char* name : {"2026-12-13_074905", "2026-12-13_074905-2", "2026-12-13_074905-10", "2026-12-12_235959",
                             "2026-12-14_000000", "notes", "2026-12-14_000001.old"}) {
        ReceivedFax fax = sample(name);
        ASSERT_TRUE(write_received_fax(make_folder(dir, name), fax, error)) << error;
    }
    make_folder(dir, "2026-12-15_000000");  // no record yet: passed over
    std::vector<std::string> names;
    for (const ReceivedFax& fax : list_received_faxes(dir.path())) names.push_back(fax.folder);
    const std::vector<std::string> expected = {"2026-12-14_000000", "2026-12-13_074905-10", "2026-12-13_074905-2",
                                               "2026-12-13_074905", "2026-12-12_235959"};
    EXPECT_EQ(names, expected);
    EXPECT_FALSE(read_received_fax(dir.path() + "notes"));
    EXPECT_TRUE(list_received_faxes(dir.path() + "missing").empty());
}

// On the control socket (kivoq faxes) a fax comes back as it went, and an
// object of the wrong shape is no fax: kivoq reads it with every type and
// size checked.
TEST(ReceivedFax, OnTheSocketCheckedBackWithEveryField) {
    ReceivedFax fax = sample("ACME\x1b[2J");
    fax.folder = "2026-12-13_074905";
    fax.caller = "0301234567";
    fax.called = "5550100";
    const std::optional<ReceivedFax> back = received_fax_from_json(received_fax_json(fax));
    ASSERT_TRUE(back);
    EXPECT_EQ(received_fax_json(*back), received_fax_json(fax));
    const std::pair<const char*, nlohmann::json> wrong[] = {
        {"folder", "../jobs"}, {"folder", 7},      {"pages", -1},      {"pages", "2"},
        {"remote_id", nullptr}, {"caller", std::string(257, '1')}, {"status", true}, {"reason", {1}},
    };
    for (const auto& [key, value] : wrong) {
        nlohmann::json j = received_fax_json(fax);
        j[key] = value;
        EXPECT_FALSE(received_fax_from_json(j)) << key << " " << value;
        j.erase(key);
        EXPECT_FALSE(received_fax_from_json(j)) << "without " << key;
    }
    EXPECT_FALSE(received_fax_from_json(nlohmann::json::array()));
}

}  // namespace
}  // namespace kivo

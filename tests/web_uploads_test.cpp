// The web page names its uploads and previews by id; kivod finds the
// folder itself and takes nothing that is not a plain id.
#include "service/web_uploads.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(WebUploads, OnlyPlainIdsNameAFolder) {
    const std::string hex(32, 'a');
    const struct {
        std::string id;
        bool preview;
        std::string folder;
    } cases[] = {
        {hex, false, "/s/web/uploads/" + hex},
        {"p" + hex, true, "/s/web/previews/p" + hex},
        {"p" + hex, false, ""},
        {hex, true, ""},
        {"", false, ""},
        {hex.substr(1), false, ""},
        {hex + "0", false, ""},
        {std::string(32, 'A'), false, ""},
        {"../../jobs/1" + std::string(20, '0'), false, ""},
        {"p../" + hex.substr(3), true, ""},
        {hex.substr(0, 31) + "/", false, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(web_upload_folder("/s", c.id, c.preview), c.folder) << c.id;
}

}  // namespace
}  // namespace kivo

// The number a dial string calls: separators and dial modifiers dropped,
// anything that could change the SIP URI refused.
#include <gtest/gtest.h>

#include "sip/sip_line.h"

namespace kivo::sip {
namespace {

TEST(SipNumber, FromDialStrings) {
    const std::string too_long(65, '1');
    const std::pair<std::string, std::string> cases[] = {
        {"5551234", "5551234"},
        {"T555-1234", "5551234"},
        {"P(089) 123 45", "08912345"},
        {"W,555!@;", "555"},
        {"+49*31#", "+49*31#"},
        {"", ""},
        {"T", ""},
        {"555@evil", ""},
        {"555;x=1", ""},
        {"555>", ""},
        {"12a", ""},
        {"1\r\n2", ""},
        {too_long, ""},
    };
    for (const auto& [dial, number] : cases) EXPECT_EQ(sip_number(dial), number) << dial;
}

}  // namespace
}  // namespace kivo::sip

// Telling UTF-8 text from code page 437 bytes, cutting names at character
// boundaries, and the conversion of text that arrives in pieces.
#include "platform/utf8.h"
#include "platform/cp437_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo {
namespace {

TEST(Utf8, OnlyValidTextWithMultiByteCharactersIsUtf8) {
    const struct {
        const char* what;
        std::string text;
        bool utf8;
    } cases[] = {
        {"plain ASCII stays code page 437", "Dear Sir,\tthanks\r\n\f", false},
        {"accents and a euro sign",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC 5",
         true},
        {"a four-byte character", "smile \xF0\x9F\x98\x80", true},
        {"code page 437 box drawing", "\xC9\xCD\xCD\xBB", false},
        {"Latin-1 accent", "caf\xE9 au lait", false},
        {"character cut off at the end", "caf\xC3", false},
        {"overlong form of '/'", "\xC0\xAF", false},
        {"overlong three-byte form", "\xE0\x80\xAF", false},
        {"surrogate half", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"continuation byte alone",
         "a\x80"
         "b",
         false},
        {"valid start, invalid later", "\xC3\xA9 then \xFF", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_multibyte_utf8(c.text), c.utf8) << c.what;
        // Fed one byte at a time, as the file's chunks may cut it.
        Utf8Check check;
        for (char b : c.text) check.feed(std::string_view(&b, 1));
        EXPECT_EQ(check.valid() && check.multibyte(), c.utf8) << c.what << " (byte by byte)";
    }
}

TEST(Utf8, NamesAreCutBetweenCharacters) {
    const struct {
        std::string name;
        std::size_t count;
        std::string cut;
    } cases[] = {
        {"LETTER", 5, "LETTE"},
        {"Gr\xC3\xB6\xC3\x9F"
         "enangaben",
         5,
         "Gr\xC3\xB6\xC3\x9F"
         "e"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
        {"\xE2\x82\xAC"
         "uro",
         8,
         "\xE2\x82\xAC"
         "uro"},
        {"caf\xE9\xE9\xE9", 5, "caf\xE9\xE9"},  // not UTF-8: bytes
    };
    for (const auto& c : cases) EXPECT_EQ(cut_characters(c.name, c.count), c.cut) << c.name;
}

TEST(Utf8, ConversionToCodePage437KeepsCharactersSplitBetweenPieces) {
    Utf8ToCp437 converter;
    ASSERT_TRUE(converter.available());
    const std::string text =
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE2\x80\x94 12 \xE2\x82\xAC\t\xE2\x80\x9Cq\xE2\x80\x9D \xE4\xB8\xAD\n";
    // Its own glyph where the code page has one (81h, E1h), else a
    // transliteration, else '?'; control characters pass unchanged.
    const std::string expected =
        "Gr\x81\xE1"
        "e -- 12 EUR\t\"q\" ?\n";
    std::string whole;
    converter.convert(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), whole);
    converter.finish(whole);
    EXPECT_EQ(whole, expected);
    std::string pieces;
    for (char b : text) converter.convert(reinterpret_cast<const std::uint8_t*>(&b), 1, pieces);
    converter.finish(pieces);
    EXPECT_EQ(pieces, expected);
    // A character cut off by the end of the text.
    std::string cut;
    converter.convert(reinterpret_cast<const std::uint8_t*>("a\xE2\x82"), 3, cut);
    converter.finish(cut);
    EXPECT_EQ(cut, "a?");
}

}  // namespace
}  // namespace kivo

// The palmtop graphics service stand-in and the drawing routines on it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/palmtop.h"
#include "platform/palmtop_keys.h"
#include "send/gfx.h"

namespace kivo {
namespace {

// Reads every pixel row by row into one vector, so comparing two snapshots compares the whole
// screen.
std::vector<bool> snapshot() {
    std::vector<bool> pixels;
    for (int y = 0; y < palmtop_height; ++y)
        for (int x = 0; x < palmtop_width; ++x) pixels.push_back(palmtop_pixel(x, y));
    return pixels;
}

// Counts the inked pixels in the rectangle, both corners included.
int ink_in(int x1, int y1, int x2, int y2) {
    int n = 0;
    for (int y = y1; y <= y2; ++y)
        for (int x = x1; x <= x2; ++x) n += palmtop_pixel(x, y) ? 1 : 0;
    return n;
}

class PalmtopTest : public ::testing::Test {
protected:
    // Each test starts with an empty key script, a cleared screen, the font selected and the line
    // pattern set, so no state carries over from an earlier test.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(palmtop_set_keys("", error));  // headless, no window
        gfx_enter();
        gfx_select_font();
        gfx_set_line_pattern(0xFFFF);
    }
};

TEST_F(PalmtopTest, GraphicsModeStartsClear) {
    // The whole screen is inked first, so a count of zero afterwards shows that gfx_enter clears
    // it.
    gfx_set_rule(0);
    gfx_rect(0, 0, 639, 199, 1);
    gfx_enter();
    EXPECT_EQ(ink_in(0, 0, 639, 199), 0);
    EXPECT_TRUE(palmtop_state().graphics);
}

TEST_F(PalmtopTest, RectanglesIncludeBothCorners) {
    gfx_set_rule(0);
    // Corners are inclusive: x from 10 to 14 is five pixels and y from 20 to 23 is four, 20 pixels
    // in all.
    gfx_rect(10, 20, 14, 23, 1);
    EXPECT_EQ(ink_in(0, 0, 639, 199), 5 * 4);
    EXPECT_EQ(ink_in(10, 20, 14, 23), 5 * 4);

    gfx_enter();
    // A 10 × 10 outline is its 100 pixels less the 8 × 8 inside, which leaves 36.
    gfx_rect(30, 40, 39, 49, 0);  // outline: 10 x 10 ring
    EXPECT_EQ(ink_in(0, 0, 639, 199), 36);
    EXPECT_TRUE(palmtop_pixel(30, 40));
    EXPECT_TRUE(palmtop_pixel(39, 49));
    EXPECT_EQ(ink_in(31, 41, 38, 48), 0);
}

TEST_F(PalmtopTest, ExclusiveOrTwiceRestoresTheScreen) {
    gfx_text(20, 26, "FileName", 3);
    gfx_rect(18, 56, 420, 172, 0);
    const std::vector<bool> before = snapshot();
    // With rule 3 each shape is drawn twice. The first pass must change the screen, so that the
    // final equality is not trivially true.
    gfx_set_rule(3);
    // A filled bar, an outline, and one-pixel lines, each drawn twice.
    for (int pass = 0; pass < 2; ++pass) {
        gfx_rect(19, 25, 101, 38, 1);
        gfx_rect(89, 177, 121, 188, 0);
        gfx_rect(20, 37, 29, 37, 1);
        gfx_rect(5, 5, 5, 30, 0);
        gfx_text(22, 60, "README.TXT", 3);
        if (pass == 0) {
            EXPECT_NE(snapshot(), before);
        }
    }
    EXPECT_EQ(snapshot(), before);
}

TEST_F(PalmtopTest, ClearTextFieldBlanksItsCellsAndRestoresInkAndXor) {
    gfx_set_rule(0);
    gfx_rect(0, 0, 639, 199, 1);
    // 28 cells from x 332 end at x 612, a field 281 pixels wide and 11 high, so 281 × 11 pixels go
    // blank. The pixels just outside stay inked. Afterwards colour is 1 and rule is 3, even though
    // the test had set rule 0.
    clear_text_field(332, 26, 28);
    EXPECT_EQ(ink_in(332, 26, 612, 36), 0);
    EXPECT_EQ(ink_in(0, 0, 639, 199), 640 * 200 - 281 * 11);
    for (auto [x, y] : {std::pair{331, 26}, {613, 26}, {332, 25}, {612, 37}})
        EXPECT_TRUE(palmtop_pixel(x, y)) << x << "," << y;
    EXPECT_EQ(palmtop_state().colour, 1);
    EXPECT_EQ(palmtop_state().rule, 3);
}

TEST_F(PalmtopTest, TextCellsAreTenApartAndElevenHigh) {
    // The three cells start at x 100, 110 and 120 and cover y 50 to 60. Nothing is drawn outside x
    // 100 to 129 or outside those rows.
    const char blocks[] = {'\xDB', '\xDB', '\xDB', '\0'};  // full block glyphs
    gfx_text(100, 50, blocks, 3);
    EXPECT_GT(ink_in(100, 50, 109, 60), 0);
    EXPECT_GT(ink_in(120, 50, 129, 60), 0);
    EXPECT_EQ(ink_in(0, 0, 639, 49), 0);
    EXPECT_EQ(ink_in(0, 61, 639, 199), 0);
    EXPECT_EQ(ink_in(130, 0, 639, 199), 0);
    // Each cell's ink has the same shape, shifted by ten pixels.
    for (int y = 50; y <= 60; ++y)
        for (int x = 100; x < 110; ++x) EXPECT_EQ(palmtop_pixel(x, y), palmtop_pixel(x + 10, y));
    EXPECT_EQ(palmtop_state().rule, 3);
}

TEST_F(PalmtopTest, FontRequestAnswersEightWhenTheScreenIsThere) {
    PalmtopRegs regs;
    // Only a request with these values answers 8 and gives a font; another cx value answers
    // something else.
    regs.ax = 0x1000;
    regs.cx = 0x0A0B;
    palmtop_service(regs);
    EXPECT_EQ(regs.ax, 8);
    EXPECT_NE(regs.font, nullptr);
    PalmtopRegs other;
    other.ax = 0x1000;
    other.cx = 0x0808;
    palmtop_service(other);
    EXPECT_NE(other.ax, 8);
}

TEST_F(PalmtopTest, WritesThePbmAndPngImages) {
    gfx_set_rule(0);
    // One pixel at the top left is inked, so the first image byte is 0x80: the high bit stands for
    // the leftmost pixel.
    gfx_rect(0, 0, 0, 0, 1);  // one ink pixel at the top left
    const std::string base = ::testing::TempDir() + "palmtop_image_" + std::to_string(getpid());
    ASSERT_TRUE(palmtop_write_image(base + ".pbm"));
    std::ifstream pbm(base + ".pbm", std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(pbm)), {});
    // A P4 image is its 11-byte head followed by 80 bytes a row, 640 pixels at one bit each, for
    // 200 rows.
    ASSERT_EQ(data.size(), std::string("P4\n640 200\n").size() + 80 * 200);
    EXPECT_EQ(data.substr(0, 11), "P4\n640 200\n");
    EXPECT_EQ(static_cast<unsigned char>(data[11]), 0x80);
    EXPECT_EQ(static_cast<unsigned char>(data[12]), 0x00);

    ASSERT_TRUE(palmtop_write_image(base + ".png"));
    std::ifstream png(base + ".png", std::ios::binary);
    const std::string head((std::istreambuf_iterator<char>(png)), {});
    // A PNG file begins with one byte and then "PNG".
    EXPECT_EQ(head.substr(1, 3), "PNG");
    std::remove((base + ".pbm").c_str());
    std::remove((base + ".png").c_str());
    // A file that cannot be opened makes the write return false.
    EXPECT_FALSE(palmtop_write_image("/nonexistent-dir/x.pbm"));
}

struct ScriptCase {
    const char* script;
    std::vector<std::uint8_t> bytes;
};

// Plain keys give one byte. Arrows, Home, End, Del, function keys and Alt letters give 0 and then
// a second byte. A quoted string gives its characters, spaces included. A lone "#" is that
// character, while "#" followed by text starts a comment that runs to the end of the line.
TEST(PalmtopKeys, ScriptsGiveTheDosKeyboardBytes) {
    const ScriptCase cases[] = {
        {"Tab Enter Space Esc Backspace", {9, 13, 32, 27, 8}},
        {"up DOWN Left Right Home End Del", {0, 72, 0, 80, 0, 75, 0, 77, 0, 71, 0, 79, 0, 83}},
        {"F1 F9 F10", {0, 59, 0, 67, 0, 68}},
        {"Alt-F Alt-n Alt-S Alt-Q", {0, 33, 0, 49, 0, 31, 0, 16}},
        {"5 # \"12 3\"", {'5', '#', '1', '2', ' ', '3'}},
        {"Tab # Enter", {9, '#', 13}},
        {"Tab #comment to the end\nEnter", {9, 13}},
    };
    for (const ScriptCase& c : cases) {
        std::vector<std::uint8_t> bytes;
        std::string error;
        EXPECT_TRUE(parse_key_script(c.script, bytes, error)) << c.script << ": " << error;
        EXPECT_EQ(bytes, c.bytes) << c.script;
    }
    // A misspelled name, Alt with a digit, F11 and an unclosed quote each fail and leave an error
    // text.
    for (const char* bad : {"Tabb", "Alt-1", "F11", "\"open"}) {
        std::vector<std::uint8_t> bytes;
        std::string error;
        EXPECT_FALSE(parse_key_script(bad, bytes, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

// Once the script runs out, each read gives 0 and then 67, the same bytes as F9. A script that
// fails to parse leaves the same behaviour.
TEST(PalmtopKeys, AnEndedOrBadScriptReadsAsF9) {
    std::string error;
    ASSERT_TRUE(palmtop_set_keys("Tab", error));
    EXPECT_EQ(palmtop_read_key(), 9);
    EXPECT_EQ(palmtop_read_key(), 0);
    EXPECT_EQ(palmtop_read_key(), 67);
    EXPECT_FALSE(palmtop_set_keys("Tab Nonsense", error));
    EXPECT_EQ(palmtop_read_key(), 0);
    EXPECT_EQ(palmtop_read_key(), 67);
}

}  // namespace
}  // namespace kivo

#ifdef KIVO_HAVE_SDL2
#include <SDL.h>

#include <cstdlib>

#include "platform/palmtop_window_module.h"
namespace kivo {
namespace {

// Pushes a key-down event with the given modifiers onto the SDL queue.
void push_key(SDL_Keycode sym, Uint16 mod = KMOD_NONE) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = mod;
    SDL_PushEvent(&e);
}

TEST(PalmtopWindow, KeyboardEventsBecomeDosKeys) {
    const PalmtopWindowModule& window = *kivo_palmtop_window_module();
    ASSERT_EQ(window.version, palmtop_window_module_version);
    // The dummy video driver lets the window open without a display, so it must be set before
    // open.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_TRUE(window.open());
    const std::vector<std::uint8_t> screen(palmtop_width * palmtop_height, 0);
    SDL_Event text{};
    text.type = SDL_TEXTINPUT;
    // "5 " arrives as one text event and gives two bytes. The key-down for 'a' gives none.
    std::snprintf(text.text.text, sizeof text.text.text, "5 ");
    push_key(SDLK_TAB);
    SDL_PushEvent(&text);
    push_key(SDLK_a);  // its character comes as text input, not as a key
    push_key(SDLK_f, KMOD_LALT);
    push_key(SDLK_F10);
    push_key(SDLK_LEFT);
    push_key(SDLK_DELETE);
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    std::vector<int> got;
    // Thirteen reads: Tab, the two text bytes, then two bytes each for Alt-F, F10, Left, Delete
    // and the quit event, which reads as F9.
    for (int i = 0; i < 13; ++i) got.push_back(window.read_key(screen.data()));
    EXPECT_EQ(got, (std::vector<int>{9, '5', ' ', 0, 33, 0, 68, 0, 75, 0, 83, 0, 67}));
    window.close();
}

}  // namespace
}  // namespace kivo
#endif

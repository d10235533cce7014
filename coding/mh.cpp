/*
 * Builds the Modified Huffman code tables from their written T.4 form and the per-byte run table,
 * and implements the line writers declared in the header. A packed row becomes its changing
 * elements, mh_encode_line turns them into alternating white and black runs, and mh_put_run sends
 * each run's codes into the BitWriter. mh_put_eol byte-aligns the output before each EOL, and
 * mh_end_page closes the page. mh_begin resets a writer before it is used, and mh_flush hands its
 * buffered bytes to the file.
 */
#include "coding/mh.h"

namespace kivo {
namespace {

// Because it is consteval, every table entry is reversed into line order at compile time, not at
// start-up.
consteval MhCode mh(const char* written) { return t4_code(written); }

// Reads the byte from bit 7 down and records each run of equal bits. For example 0xC2 (11000010)
// gives black 2, white 4, black 1, white 1, which is 0x82, 0x04, 0x81, 0x01, followed by zeros.
constexpr std::array<std::uint8_t, 8> runs_of(unsigned byte) {
    std::array<std::uint8_t, 8> runs{};
    int n = 0;
    int bit = 7;
    while (bit >= 0) {
        const unsigned colour = (byte >> bit) & 1u;
        int length = 0;
        while (bit >= 0 && ((byte >> bit) & 1u) == colour) {
            ++length;
            --bit;
        }
        // A length is 1..8, so it fits below the colour bit. A byte has at most eight runs, so n
        // never passes 7.
        runs[n++] = static_cast<std::uint8_t>((colour != 0 ? run_black : 0) | length);
    }
    return runs;
}

constexpr std::array<std::array<std::uint8_t, 8>, 256> make_byte_runs() {
    std::array<std::array<std::uint8_t, 8>, 256> table{};
    for (unsigned b = 0; b < 256; ++b) table[b] = runs_of(b);
    return table;
}

}  // namespace

// ITU-T T.4 table 1 (terminating codes) and table 2 (make-up codes), in the
// written form of the recommendation.
const std::array<MhCode, 64> mh_white_terminating = {{
    mh("00110101"), mh("000111"),   mh("0111"),     mh("1000"),      // 0..3
    mh("1011"),     mh("1100"),     mh("1110"),     mh("1111"),      // 4..7
    mh("10011"),    mh("10100"),    mh("00111"),    mh("01000"),     // 8..11
    mh("001000"),   mh("000011"),   mh("110100"),   mh("110101"),    // 12..15
    mh("101010"),   mh("101011"),   mh("0100111"),  mh("0001100"),   // 16..19
    mh("0001000"),  mh("0010111"),  mh("0000011"),  mh("0000100"),   // 20..23
    mh("0101000"),  mh("0101011"),  mh("0010011"),  mh("0100100"),   // 24..27
    mh("0011000"),  mh("00000010"), mh("00000011"), mh("00011010"),  // 28..31
    mh("00011011"), mh("00010010"), mh("00010011"), mh("00010100"),  // 32..35
    mh("00010101"), mh("00010110"), mh("00010111"), mh("00101000"),  // 36..39
    mh("00101001"), mh("00101010"), mh("00101011"), mh("00101100"),  // 40..43
    mh("00101101"), mh("00000100"), mh("00000101"), mh("00001010"),  // 44..47
    mh("00001011"), mh("01010010"), mh("01010011"), mh("01010100"),  // 48..51
    mh("01010101"), mh("00100100"), mh("00100101"), mh("01011000"),  // 52..55
    mh("01011001"), mh("01011010"), mh("01011011"), mh("01001010"),  // 56..59
    mh("01001011"), mh("00110010"), mh("00110011"), mh("00110100"),  // 60..63
}};
// Indexed by run / 64 - 1: entry 0 is run 64 and entry 26 is run 1728.
const std::array<MhCode, 27> mh_white_makeup = {{
    mh("11011"),     mh("10010"),     mh("010111"),    mh("0110111"),    // 64..
    mh("00110110"),  mh("00110111"),  mh("01100100"),  mh("01100101"),   // 320..
    mh("01101000"),  mh("01100111"),  mh("011001100"), mh("011001101"),  // 576..
    mh("011010010"), mh("011010011"), mh("011010100"), mh("011010101"),  // 832..
    mh("011010110"), mh("011010111"), mh("011011000"), mh("011011001"),  // 1088..
    mh("011011010"), mh("011011011"), mh("010011000"), mh("010011001"),  // 1344..
    mh("010011010"), mh("011000"),    mh("010011011"),                   // 1600..
}};
const std::array<MhCode, 64> mh_black_terminating = {{
    mh("0000110111"),   mh("010"),          mh("11"),           mh("10"),            // 0..3
    mh("011"),          mh("0011"),         mh("0010"),         mh("00011"),         // 4..7
    mh("000101"),       mh("000100"),       mh("0000100"),      mh("0000101"),       // 8..11
    mh("0000111"),      mh("00000100"),     mh("00000111"),     mh("000011000"),     // 12..15
    mh("0000010111"),   mh("0000011000"),   mh("0000001000"),   mh("00001100111"),   // 16..19
    mh("00001101000"),  mh("00001101100"),  mh("00000110111"),  mh("00000101000"),   // 20..23
    mh("00000010111"),  mh("00000011000"),  mh("000011001010"), mh("000011001011"),  // 24..27
    mh("000011001100"), mh("000011001101"), mh("000001101000"), mh("000001101001"),  // 28..31
    mh("000001101010"), mh("000001101011"), mh("000011010010"), mh("000011010011"),  // 32..35
    mh("000011010100"), mh("000011010101"), mh("000011010110"), mh("000011010111"),  // 36..39
    mh("000001101100"), mh("000001101101"), mh("000011011010"), mh("000011011011"),  // 40..43
    mh("000001010100"), mh("000001010101"), mh("000001010110"), mh("000001010111"),  // 44..47
    mh("000001100100"), mh("000001100101"), mh("000001010010"), mh("000001010011"),  // 48..51
    mh("000000100100"), mh("000000110111"), mh("000000111000"), mh("000000100111"),  // 52..55
    mh("000000101000"), mh("000001011000"), mh("000001011001"), mh("000000101011"),  // 56..59
    mh("000000101100"), mh("000001011010"), mh("000001100110"), mh("000001100111"),  // 60..63
}};
const std::array<MhCode, 27> mh_black_makeup = {{
    mh("0000001111"),    mh("000011001000"),  mh("000011001001"),  mh("000001011011"),   // 64..
    mh("000000110011"),  mh("000000110100"),  mh("000000110101"),  mh("0000001101100"),  // 320..
    mh("0000001101101"), mh("0000001001010"), mh("0000001001011"), mh("0000001001100"),  // 576..
    mh("0000001001101"), mh("0000001110010"), mh("0000001110011"), mh("0000001110100"),  // 832..
    mh("0000001110101"), mh("0000001110110"), mh("0000001110111"), mh("0000001010010"),  // 1088..
    mh("0000001010011"), mh("0000001010100"), mh("0000001010101"), mh("0000001011010"),  // 1344..
    mh("0000001011011"), mh("0000001100100"), mh("0000001100101"),                       // 1600..
}};

// One table serves both colours, because T.4 gives these runs the same code for white and black.
const std::array<MhCode, 13> mh_extended_makeup = {{
    mh("00000001000"), mh("00000001100"), mh("00000001101"), mh("000000010010"), mh("000000010011"),  // 1792..
    mh("000000010100"), mh("000000010101"), mh("000000010110"), mh("000000010111"),                   // 2112..
    mh("000000011100"), mh("000000011101"), mh("000000011110"), mh("000000011111"),                   // 2368..
}};

// "00110101" has its ones at positions 2, 3, 5 and 7, so the code is 4 + 8 + 32 + 128 = 0xAC: the
// leftmost written bit lands in bit 0.
static_assert(mh("00110101").code == 0xAC && mh("00110101").bits == 8);
static_assert(mh("010011011").code == 0x1B2 && mh("010011011").bits == 9);
// The lone 1 of the EOL is the twelfth bit sent, which puts it in bit 11, giving 0x800.
static_assert(mh("000000000001").code == mh_eol_code.code);

const std::array<std::array<std::uint8_t, 8>, 256> byte_runs = make_byte_runs();

// Runs of 64 or more drop the remainder: 130 gets the make-up code of 128. mh_put_run adds the
// terminating code for that remainder.
MhCode mh_white_code(int run) { return run < 64 ? mh_white_terminating[run] : mh_white_makeup[run / 64 - 1]; }

MhCode mh_black_code(int run) { return run < 64 ? mh_black_terminating[run] : mh_black_makeup[run / 64 - 1]; }

// Every field is reset, so bits still pending or a failure left from a previous output do not
// carry over.
void mh_begin(BitWriter& w, std::FILE* file) {
    w.acc = 0;
    w.pending = 0;
    w.file = file;
    w.out.clear();
    w.write_failed = false;
}

// The buffer is emptied even after a short write. write_failed stays set until the next mh_begin,
// so a later successful flush still returns false.
bool mh_flush(BitWriter& w) {
    if (w.file != nullptr && !w.out.empty()) {
        if (std::fwrite(w.out.data(), 1, w.out.size(), w.file) != w.out.size()) w.write_failed = true;
        w.out.clear();
    }
    return !w.write_failed;
}

// With 3 bits pending, 5 zero bits complete the byte. Then 16 bits with only bit 15 set follow:
// four zeros of fill and the 12-bit EOL, giving the bytes 00 80.
void mh_put_eol(BitWriter& w) {
    if (w.pending != 0) mh_put_bits(w, 0, 8 - w.pending);
    mh_put_bits(w, 0x8000, 16);
}

void mh_put_fill(BitWriter& w, int count) {
    for (int i = 0; i < count; ++i) mh_put_bits(w, 0, 8);
}

// mh_put_run(1728) writes the white make-up code of 1728 and then the terminating code of run 0.
void mh_blank_line(BitWriter& w) {
    mh_put_eol(w);
    mh_white_run(w, scan_line_dots);
}

// Colour starts white to match the imaginary white dot before dot 0.
ChangingElements changing_elements(const std::uint8_t* row, int width) {
    ChangingElements e;
    int colour = 0;
    for (int x = 0; x < width;) {
        // A whole byte of the current colour holds no change: most of a page.
        const std::uint8_t same = colour != 0 ? 0xFF : 0x00;
        // The skip applies only at a byte boundary. For a row 0x00 0x0F, byte 0 is skipped, dots
        // 8..11 are read one by one, and 12 is recorded as the first change.
        if ((x & 7) == 0 && x + 8 <= width && row[x >> 3] == same) {
            x += 8;
            continue;
        }
        const int dot = (row[x >> 3] >> (7 - (x & 7))) & 1;
        if (dot != colour) {
            e.push_back(x);
            colour = dot;
        }
        ++x;
    }
    return e;
}

// Runs alternate, starting with white. With width 10 and changes {3, 5}, the runs are white 3,
// black 2 and white 5. If the first change is at 0, an empty white run comes first.
int mh_encode_line(BitWriter& w, const ChangingElements& coding, int width) {
    int bits = 0;
    int pos = 0;
    bool black = false;
    for (std::size_t i = 0; i <= coding.size(); ++i) {
        const int next = i < coding.size() ? coding[i] : width;
        bits += mh_put_run(w, next - pos, black);
        pos = next;
        black = !black;
        // Once a run reaches the line's end, no further element is coded, even one placed at
        // width.
        if (pos >= width) break;
    }
    return bits;
}

void mh_code_scan_line(BitWriter& w, const std::uint8_t* line) {
    mh_encode_line(w, changing_elements(line, scan_line_dots), scan_line_dots);
}

// The first EOL ends on a byte boundary. Six 12-bit EOLs add 72 bits, exactly 9 bytes, so the page
// ends byte-aligned.
void mh_end_page(BitWriter& w) {
    mh_put_eol(w);
    for (int i = 0; i < 6; ++i) mh_put_code(w, mh_eol_code);
}

}  // namespace kivo

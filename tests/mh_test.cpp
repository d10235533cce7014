// The MH bit writer, code tables and run table, checked against known codes
// and against an independent decoder.
#include "coding/mh.h"
#include "support/fax_decode.h"

#include <gtest/gtest.h>

#include <vector>

namespace kivo {
namespace {

// Runs fill on a fresh in-memory writer (no file is given to mh_begin) and returns the bytes it
// collected. The tests below pad with zero bits wherever needed, so that every bit they check
// lands in a finished byte.
std::vector<std::uint8_t> coded(void (*fill)(BitWriter&)) {
    BitWriter w;
    mh_begin(w, nullptr);
    fill(w);
    return w.out;
}

// Each code's first bit sits in bit zero. For example, black run 1 is sent as 010, and reading
// those bits upward from bit zero gives 0x2. White makeup 1728 is 010011011, which gives 0x1B2.
TEST(MhTables, StoresCodesWithTheFirstBitInBitZero) {
    EXPECT_EQ(mh_white_terminating[0].code, 0xAC);
    EXPECT_EQ(mh_white_terminating[0].bits, 8);
    // The makeup tables are indexed by length / 64 - 1, so 1728 / 64 - 1 = 26 is the last white
    // makeup entry, and 128 selects entry 1.
    EXPECT_EQ(mh_white_makeup[1728 / 64 - 1].code, 0x1B2);
    EXPECT_EQ(mh_white_makeup[1728 / 64 - 1].bits, 9);
    EXPECT_EQ(mh_black_terminating[2].code, 0x3);  // 11
    EXPECT_EQ(mh_black_terminating[1].code, 0x2);  // 010
    EXPECT_EQ(mh_black_makeup[0].bits, 10);        // 0000001111
    EXPECT_EQ(mh_eol_code.code, 0x800);
    EXPECT_EQ(mh_white_code(128).code, mh_white_makeup[1].code);
    EXPECT_EQ(mh_black_code(63).code, mh_black_terminating[63].code);
}

// In each byte_runs row, an entry with 0x80 set is a black run and its low bits are the length.
// For example, 0x02 (00000010) reads from its top bit as 6 white, 1 black, 1 white, which gives
// 0x06, 0x81, 0x01.
TEST(MhTables, ByteRunsListsRunsMostSignificantBitFirst) {
    const std::vector<std::pair<int, std::vector<std::uint8_t>>> cases = {
        {0x00, {0x08}},
        {0xFF, {0x88}},
        {0x02, {0x06, 0x81, 0x01}},
        {0x80, {0x81, 0x07}},
        {0x55, {0x01, 0x81, 0x01, 0x81, 0x01, 0x81, 0x01, 0x81}},
    };
    for (const auto& [byte, runs] : cases) {
        std::vector<std::uint8_t> got;
        for (std::uint8_t e : byte_runs[byte]) {
            // A zero entry ends the row's list; 0x55 fills eight entries, one per dot.
            if (e == 0) break;
            got.push_back(e);
        }
        EXPECT_EQ(got, runs) << "byte " << byte;
    }
}

TEST(MhBitWriter, EolIsAlignedAndEndsOnTheOneBit) {
    // Four zero fill bits and the 12-bit EOL make exactly 16 bits, so the EOL's one bit is bit 7
    // of the second byte.
    EXPECT_EQ(coded([](BitWriter& w) { mh_put_eol(w); }), (std::vector<std::uint8_t>{0x00, 0x80}));
    // Three pending one bits: five zero bits complete the byte, then 00 80.
    EXPECT_EQ(coded([](BitWriter& w) {
                  mh_put_bits(w, 0x7, 3);
                  mh_put_eol(w);
              }),
              (std::vector<std::uint8_t>{0x07, 0x00, 0x80}));
}

// The bits 1, 000 and 1111 fill bits 0 to 7 as 1,0,0,0,1,1,1,1, which is 0xF1; the 8-bit 0xAC then
// starts a new byte as it is.
TEST(MhBitWriter, FirstBitAppendedIsBitZeroOfItsByte) {
    EXPECT_EQ(coded([](BitWriter& w) {
                  mh_put_bits(w, 0x1, 1);
                  mh_put_bits(w, 0x0, 3);
                  mh_put_bits(w, 0xF, 4);
                  mh_put_bits(w, 0xAC, 8);
              }),
              (std::vector<std::uint8_t>{0xF1, 0xAC}));
}

// The first EOL is aligned (00 80). The six that follow are packed 12 bits each, so every pair
// fills three bytes, 00 08 80, and 72 bits end exactly on a byte.
TEST(MhBitWriter, EndOfPageIsSevenEolsEndingOnAByte) {
    EXPECT_EQ(coded([](BitWriter& w) { mh_end_page(w); }),
              (std::vector<std::uint8_t>{0x00, 0x80, 0x00, 0x08, 0x80, 0x00, 0x08, 0x80, 0x00, 0x08, 0x80}));
}

TEST(MhBitWriter, BlankLineIsEolMakeup1728AndTerminatingZero) {
    // 00 80, then 010011011 and 00110101 in line order: 0x1B2 | 0xAC << 9.
    const std::uint32_t bits = 0x1B2u | (0xACu << 9);
    // The 17 bits of the two codes, plus 7 zero bits, fill three whole bytes after the EOL.
    EXPECT_EQ(coded([](BitWriter& w) {
                  mh_blank_line(w);
                  mh_put_bits(w, 0, 7);  // complete the last byte
              }),
              (std::vector<std::uint8_t>{0x00, 0x80, static_cast<std::uint8_t>(bits),
                                         static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits >> 16)}));
}

// Every white and black run length from 0 to 1728 in one page: line n holds
// a white run of n and a black run of 1728 - n; the independent decoder must
// give back exactly those lines.
TEST(MhRuns, EveryRunLengthDecodesIndependently) {
    BitWriter w;
    mh_begin(w, nullptr);
    for (int n = 0; n <= scan_line_dots; ++n) {
        mh_put_eol(w);
        mh_white_run(w, n);
        mh_black_run(w, scan_line_dots - n);
        if (n == scan_line_dots) mh_white_run(w, 0);
    }
    mh_end_page(w);
    // Each of the two outside decoders must read the same stream back without any messages.
    for (auto decode : {decode_with_g3topbm, decode_with_fax2tiff}) {
        const DecodeResult r = decode(w.out);
        ASSERT_TRUE(r.ok) << r.messages;
        EXPECT_EQ(r.messages, "");
        ASSERT_EQ(r.image.width, 1728);
        ASSERT_EQ(r.image.height, scan_line_dots + 1);
        for (int n = 0; n <= scan_line_dots; ++n) {
            // The start value of 1728 makes an all-white line, where n is 1728, pass the check
            // below.
            int first_black = scan_line_dots;
            for (int x = 0; x < scan_line_dots; ++x)
                if (r.image.black(x, n)) {
                    first_black = x;
                    break;
                }
            int blacks = 0;
            for (int x = 0; x < scan_line_dots; ++x) blacks += r.image.black(x, n);
            ASSERT_EQ(first_black, n) << "line " << n;
            ASSERT_EQ(blacks, scan_line_dots - n) << "line " << n;
        }
    }
}

// The same page is written once to a file and once to memory; the file's length must equal the
// memory buffer's size.
TEST(MhBitWriter, FileOutputMatchesMemoryAndReportsWriteFailure) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    BitWriter w;
    mh_begin(w, f);
    for (int i = 0; i < 5000; ++i) mh_blank_line(w);
    mh_end_page(w);
    EXPECT_TRUE(mh_flush(w));
    // tmpfile starts at offset 0, so after the flush ftell is the number of bytes written.
    const long size = std::ftell(f);
    std::fclose(f);
    BitWriter m;
    mh_begin(m, nullptr);
    for (int i = 0; i < 5000; ++i) mh_blank_line(m);
    mh_end_page(m);
    EXPECT_EQ(size, static_cast<long>(m.out.size()));

    // Every write to /dev/full fails; where it cannot be opened, this part is skipped.
    std::FILE* full = std::fopen("/dev/full", "wb");
    if (full != nullptr) {
        // The same writer is started again with mh_begin, this time on the failing stream.
        mh_begin(w, full);
        // With no stdio buffer, the blank line's bytes reach the device when written, so mh_flush
        // sees the failure and returns false.
        std::setvbuf(full, nullptr, _IONBF, 0);
        mh_blank_line(w);
        EXPECT_FALSE(mh_flush(w));
        std::fclose(full);
    }
}

}  // namespace
}  // namespace kivo

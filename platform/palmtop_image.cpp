// The palmtop screen written as an image file: binary PBM, or a one-bit
// greyscale PNG (stored, uncompressed deflate blocks: the image is 16 KB).
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/output_file.h"
#include "platform/palmtop.h"

namespace kivo {

namespace {

constexpr int row_bytes = palmtop_width / 8;

// One row packed eight pixels a byte, leftmost pixel in bit 7; a set bit
// means ink (PBM) unless invert (PNG greyscale, where 1 is white).
void pack_row(int y, bool invert, std::vector<std::uint8_t>& out) {
    for (int b = 0; b < row_bytes; ++b) {
        std::uint8_t byte = 0;
        for (int bit = 0; bit < 8; ++bit)
            if (palmtop_pixel(b * 8 + bit, y) != invert) byte |= static_cast<std::uint8_t>(0x80 >> bit);
        out.push_back(byte);
    }
}

// Bitwise CRC-32 with the reflected polynomial 0xEDB88320, as PNG chunks carry; 0u - (crc & 1u) is
// all ones when the low bit is set, so the polynomial is XORed in only then, without a branch.
std::uint32_t crc32(const std::uint8_t* data, std::size_t n, std::uint32_t crc = 0) {
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The length counts only the data, while the CRC covers the four type bytes and the data, which is
// why they are gathered in body first.
void put_chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put_be32(out, crc32(body.data(), body.size()));
}

std::vector<std::uint8_t> png_image() {
    std::vector<std::uint8_t> raw;
    for (int y = 0; y < palmtop_height; ++y) {
        // Each row starts with filter byte 0, so raw holds 200 × 81 = 16200 bytes, which fits in
        // one stored block.
        raw.push_back(0);  // filter: none
        pack_row(y, true, raw);
    }
    // zlib stream of stored blocks (at most 65535 bytes each).
    std::vector<std::uint8_t> z{0x78, 0x01};
    for (std::size_t pos = 0; pos < raw.size();) {
        const std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
        // Block header byte: BFINAL set only on the last block, BTYPE 00 (stored).
        z.push_back(pos + n == raw.size() ? 1 : 0);
        // LEN little-endian, then NLEN, its ones' complement, also little-endian.
        z.push_back(static_cast<std::uint8_t>(n));
        z.push_back(static_cast<std::uint8_t>(n >> 8));
        z.push_back(static_cast<std::uint8_t>(~n));
        z.push_back(static_cast<std::uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<long>(pos), raw.begin() + static_cast<long>(pos + n));
        pos += n;
    }
    // Adler-32 of the uncompressed bytes, written big-endian after the blocks to close the zlib
    // stream.
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    put_be32(z, (b << 16) | a);

    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> header;
    put_be32(header, palmtop_width);
    put_be32(header, palmtop_height);
    // Bit depth 1, colour type 0 (greyscale), compression 0, filter 0, interlace 0.
    header.insert(header.end(), {1, 0, 0, 0, 0});  // 1 bit, greyscale, deflate, no interlace
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", z);
    put_chunk(png, "IEND", {});
    return png;
}

std::vector<std::uint8_t> pbm_image() {
    // Binary PBM header, here "P4\n640 200\n", followed by the packed rows with no filter bytes.
    const std::string head = "P4\n" + std::to_string(palmtop_width) + " " + std::to_string(palmtop_height) + "\n";
    std::vector<std::uint8_t> out(head.begin(), head.end());
    for (int y = 0; y < palmtop_height; ++y) pack_row(y, false, out);
    return out;
}

}  // namespace

bool palmtop_write_image(const std::string& path) {
    // The match is case-sensitive: "screen.PNG" is written as PBM.
    const bool png = path.size() >= 4 && path.compare(path.size() - 4, 4, ".png") == 0;
    const std::vector<std::uint8_t> data = png ? png_image() : pbm_image();
    OutputFile out;
    std::string error;
    // When the file cannot be opened, nothing is written and the result is false; otherwise the
    // result is what commit reports.
    if (!out.open(path, error)) return false;
    std::fwrite(data.data(), 1, data.size(), out.file());
    return out.commit(error);
}

}  // namespace kivo

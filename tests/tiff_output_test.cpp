// The TIFF file of a decoded page, read back with libtiff: its fields and
// its dots, from the decoder's scan line and from its run list.
#include "receive/tiff_output.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace kivo {
namespace {

TEST(TiffOutput, ClassFPageWithTheCallsResolution) {
    test::TempDir dir;
    for (const int font_size : {16, 24}) {
        // Line 0 from a scan line: dots 0..7 and 1727 black. Line 1 from a
        // run list, as the decoder keeps it for MH output: white 10, black
        // 1700 (make-up 1664 + 36), white 18.
        TiffPage page;
        MhDecoder d;
        d.scan_line[0] = 0xFF;
        d.scan_line[scan_line_bytes - 1] = 0x01;
        tiff_add_line(page, d);
        d.keep_runs = true;
        const std::uint16_t runs[] = {10, run_list_black | 1664, run_list_black | 36, 18};
        d.run_count = 4;
        std::copy(std::begin(runs), std::end(runs), d.run_list.begin());
        tiff_add_line(page, d);
        ASSERT_EQ(page.lines(), 2);

        const std::string name = dir.path() + "page" + std::to_string(font_size) + ".tif";
        std::string error;
        ASSERT_TRUE(tiff_write_page(page, name, font_size, error)) << error;

        TIFF* tif = TIFFOpen(name.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        std::uint32_t width = 0, height = 0, g3 = 99;
        std::uint16_t compression = 0, photometric = 0;
        float xres = 0, yres = 0;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
        TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &g3);
        TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
        TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres);
        TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres);
        EXPECT_EQ(width, 1728u);
        EXPECT_EQ(height, 2u);
        EXPECT_EQ(compression, COMPRESSION_CCITTFAX3);
        EXPECT_EQ(g3, 0u);  // one-dimensional
        EXPECT_EQ(photometric, PHOTOMETRIC_MINISWHITE);
        EXPECT_FLOAT_EQ(xres, 204.0f);
        EXPECT_FLOAT_EQ(yres, font_size == 16 ? 98.0f : 196.0f);
        std::vector<std::uint8_t> row(scan_line_bytes);
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), 0, 0), 1);
        EXPECT_EQ(row[0], 0xFF);
        EXPECT_EQ(row[1], 0x00);
        EXPECT_EQ(row[scan_line_bytes - 1], 0x01);
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), 1, 0), 1);
        EXPECT_EQ(row[0], 0x00);
        EXPECT_EQ(row[1], 0x3F);  // dots 10..15
        EXPECT_EQ(row[212], 0xFF);
        EXPECT_EQ(row[213], 0xFC);  // dot 1709 is the last black one
        EXPECT_EQ(row[214], 0x00);
        TIFFClose(tif);
    }
}

TEST(TiffOutput, NameThatCannotBeWrittenLeavesNothing) {
    test::TempDir dir;
    const std::string name = dir.path() + "page.tif";
    std::filesystem::create_directory(name);
    TiffPage page;
    page.rows.assign(2 * scan_line_bytes, 0);
    std::string error;
    EXPECT_FALSE(tiff_write_page(page, name, 16, error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(std::filesystem::is_directory(name));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace kivo

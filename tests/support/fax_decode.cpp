#include "support/fax_decode.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

namespace kivo {
namespace {

namespace fs = std::filesystem;

// A directory of its own for one decoding, removed afterwards.
struct ScratchDir {
    fs::path path;
    ScratchDir() {
        std::string tmpl = (fs::temp_directory_path() / "kivo-decode-XXXXXX").string();
        if (mkdtemp(tmpl.data()) != nullptr) path = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Parses a raw (P4) PBM image.
bool parse_pbm(const std::string& bytes, Bitmap& image) {
    std::istringstream in(bytes);
    std::string magic;
    in >> magic;
    auto skip_comments = [&in] {
        in >> std::ws;
        while (in.peek() == '#') {
            std::string line;
            std::getline(in, line);
            in >> std::ws;
        }
    };
    if (magic != "P4") return false;
    skip_comments();
    in >> image.width;
    skip_comments();
    in >> image.height;
    if (!in || image.width <= 0 || image.height < 0) return false;
    in.get();  // the single whitespace before the raster
    const std::size_t stride = (static_cast<std::size_t>(image.width) + 7) / 8;
    const auto start = static_cast<std::size_t>(in.tellg());
    if (bytes.size() < start + stride * static_cast<std::size_t>(image.height)) return false;
    image.pixels.assign(static_cast<std::size_t>(image.width) * image.height, 0);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const auto byte = static_cast<unsigned char>(bytes[start + y * stride + x / 8]);
            image.pixels[static_cast<std::size_t>(y) * image.width + x] = (byte >> (7 - x % 8)) & 1u;
        }
    return true;
}

bool write_bytes(const fs::path& p, const std::vector<std::uint8_t>& data) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

DecodeResult run_decoder(const std::vector<std::uint8_t>& data, const std::string& command_template) {
    DecodeResult result;
    ScratchDir dir;
    if (dir.path.empty() || !write_bytes(dir.path / "page.fax", data)) {
        result.messages = "cannot write the scratch file";
        return result;
    }
    std::string command = "cd '" + dir.path.string() + "' && " + command_template + " 2>err.txt";
    const int status = std::system(command.c_str());
    result.messages = read_text(dir.path / "err.txt");
    result.ok = status == 0 && parse_pbm(read_text(dir.path / "page.pbm"), result.image);
    return result;
}

}  // namespace

DecodeResult decode_with_g3topbm(const std::vector<std::uint8_t>& data) {
    return run_decoder(data, "g3topbm -reversebits -stop_error page.fax >page.pbm");
}

// fax2tiff reads raw data without knowing the return-to-control sequence at
// the end of a page: it takes the six EOLs after the last line for six more
// rows and adds them to the image as white rows (some versions also warn
// "Premature EOL ... (got 0, expected 1728)" for them). Those six rows and
// their warnings are taken off again here, so that the result holds the
// page's own lines; any other message stays. (Reading packed data, without
// -A, it makes five rows of the six EOLs.)
DecodeResult decode_with_fax2tiff(const std::vector<std::uint8_t>& data) {
    return decode_with_fax2tiff_as(data, "-1 -A", 6);
}

DecodeResult decode_with_fax2tiff_as(const std::vector<std::uint8_t>& data, const std::string& coding, int rtc_rows) {
    DecodeResult r =
        run_decoder(data, "fax2tiff " + coding + " -L -o page.tif page.fax && tifftopnm page.tif >page.pbm");
    if (!r.ok || r.image.height < rtc_rows) return r;
    for (int y = r.image.height - rtc_rows; y < r.image.height; ++y)
        for (int x = 0; x < r.image.width; ++x)
            if (r.image.black(x, y)) return r;
    std::istringstream in(r.messages);
    std::string line, kept;
    while (std::getline(in, line)) {
        int row = -1;
        const bool rtc_row =
            std::sscanf(line.c_str(), "Fax3Decode%*1[12]D: Warning, Premature EOL at line %d", &row) == 1 &&
            row >= r.image.height - rtc_rows && line.find("(got 0, expected 1728)") != std::string::npos;
        // tifftopnm's notes on what it writes, not about the data.
        const bool chatter =
            line.rfind("tifftopnm: writing", 0) == 0 || line.find("overriding FILLORDER tag") != std::string::npos;
        if (!rtc_row && !chatter) kept += line + "\n";
    }
    r.messages = kept;
    r.image.height -= rtc_rows;
    r.image.pixels.resize(static_cast<std::size_t>(r.image.width) * r.image.height);
    return r;
}

std::vector<std::uint8_t> read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace kivo

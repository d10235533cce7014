/*
 * Makes a unique directory with mkdtemp under the system temporary directory and removes it with
 * its contents in the destructor, ignoring errors; read_file returns a file's bytes.
 */
#include "support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace kivo::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kivo-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created path.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot create " + tmpl);
    path_ = tmpl + "/";
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::vector<std::uint8_t> data;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        int c;
        while ((c = std::fgetc(f)) != EOF) data.push_back(static_cast<std::uint8_t>(c));
        std::fclose(f);
    }
    return data;
}

}  // namespace kivo::test

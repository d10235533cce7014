// A fresh directory under /tmp for one test, removed with its files after.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivo::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The directory's path, ending in '/'.
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The whole content of a file; empty when it cannot be read.
std::vector<std::uint8_t> read_file(const std::string& path);

}  // namespace kivo::test

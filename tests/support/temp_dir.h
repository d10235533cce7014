// A fresh directory under /tmp for one test, removed with its files after.
#pragma once

#include <string>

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

}  // namespace kivo::test

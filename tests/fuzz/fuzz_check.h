// The fuzz targets' own checks: a property that does not hold is a finding,
// told in one line and ended with abort() so that libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace kivo {

inline void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
}

}  // namespace kivo

// Reading a child's report pipe or the web link without blocking.
#pragma once

#include <string>

namespace kivo {

// Appends what the non-blocking descriptor `fd` holds now to `into`;
// false at its end (or on an error), true while it stays open.
bool drain(int fd, std::string& into);

}  // namespace kivo

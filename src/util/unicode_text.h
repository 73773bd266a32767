// Small Unicode helpers for texts that come from outside (reply bodies,
// arguments of the interface).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvex {

// Valid UTF-8; each ill-formed sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The first `count` characters (code points) of a valid UTF-8 text.
std::string utf8_take_chars(std::string_view text, size_t count);

// Drops Unicode White_Space characters from both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace morvex

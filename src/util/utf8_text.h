// UTF-8 checks for text that comes from outside (environment, paths, files).
#pragma once

#include <string>
#include <string_view>

namespace morvex {

bool is_valid_utf8(std::string_view bytes);

// Replaces every broken sequence with U+FFFD; valid text comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace morvex

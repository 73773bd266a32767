// Whether outside text (environment values, file contents) is valid UTF-8.
#pragma once

#include <string_view>

namespace morvex {

bool is_valid_utf8(std::string_view bytes);

}  // namespace morvex

// Small Unicode helpers over UTF-8 text: decoding, the White_Space
// property, splitting at white space (trimming is in unicode_text.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvex {

// Decodes the scalar value at text[pos] and advances pos. A malformed byte
// decodes as U+FFFD and advances by one.
char32_t next_code_point(std::string_view text, size_t& pos);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Words between runs of white space; white space at either end gives none.
std::vector<std::string_view> split_white_space(std::string_view text);

void append_utf8(std::string& out, char32_t c);

}  // namespace morvex

#include "indexing/text_util.h"

#include <cstring>

#include <utf8proc.h>

namespace morvex {
namespace {

// Decodes one character at `pos`; gives its length, or 0 when the bytes there
// are not valid UTF-8.
size_t decode_at(std::string_view s, size_t pos, char32_t& out) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                            static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
  if (n <= 0) return 0;
  out = static_cast<char32_t>(cp);
  return static_cast<size_t>(n);
}

void append_utf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  size_t pos = 0, start = std::string_view::npos;
  while (pos < text.size()) {
    char32_t c = static_cast<unsigned char>(text[pos]);
    size_t n = 1;
    if (c >= 0x80) {
      n = decode_at(text, pos, c);
      if (n == 0) n = 1, c = 0xFFFD;
    }
    if (is_unicode_whitespace(c)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += n;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::string unicode_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::vector<char32_t> chars;
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c;
    size_t n = decode_at(text, pos, c);
    if (n == 0) {
      c = 0xFFFD;
      n = 1;
    }
    chars.push_back(c);
    pos += n;
  }
  auto is_cased = [](char32_t c) {
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT;
  };
  for (size_t i = 0; i < chars.size(); ++i) {
    char32_t c = chars[i];
    if (c == 0x130) {  // the one unconditional mapping to two characters
      out.append("i\xCC\x87");
    } else if (c == 0x3A3) {
      // Final sigma: after a cased letter and not before one.
      bool before = i > 0 && is_cased(chars[i - 1]);
      bool after = i + 1 < chars.size() && is_cased(chars[i + 1]);
      append_utf8(out, before && !after ? char32_t{0x3C2} : char32_t{0x3C3});
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

std::string os_error_text(int error_number) {
  char buf[256];
  const char* text = strerror_r(error_number, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace morvex

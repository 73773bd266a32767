#include "indexing/text_util.h"

#include <utf8proc.h>

namespace morvex {
std::string unicode_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::vector<char32_t> chars;
  size_t pos = 0;
  while (pos < text.size()) chars.push_back(next_code_point(text, pos));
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

}  // namespace morvex

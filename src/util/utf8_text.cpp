#include "util/utf8_text.h"

#include <utf8proc.h>

namespace morvex {

bool is_valid_utf8(std::string_view bytes) {
  const auto* data = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
  for (size_t pos = 0; pos < bytes.size();) {
    utf8proc_int32_t codepoint = 0;
    utf8proc_ssize_t n =
        utf8proc_iterate(data + pos, static_cast<utf8proc_ssize_t>(bytes.size() - pos), &codepoint);
    if (n <= 0) return false;
    pos += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace morvex

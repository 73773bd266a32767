#include "util/utf8_text.h"

#include <utf8proc.h>

namespace morvex {
namespace {

// Length of the valid sequence at `pos`, or a negative value when broken.
utf8proc_ssize_t sequence_length(std::string_view bytes, size_t pos) {
  utf8proc_int32_t codepoint = 0;
  return utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(bytes.data() + pos),
                          static_cast<utf8proc_ssize_t>(bytes.size() - pos), &codepoint);
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t pos = 0; pos < bytes.size();) {
    utf8proc_ssize_t n = sequence_length(bytes, pos);
    if (n <= 0) return false;
    pos += static_cast<size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size();) {
    utf8proc_ssize_t n = sequence_length(bytes, pos);
    if (n > 0) {
      out.append(bytes.substr(pos, static_cast<size_t>(n)));
      pos += static_cast<size_t>(n);
      continue;
    }
    // One replacement for the broken lead byte and its stray continuations.
    out.append("\xEF\xBF\xBD");
    ++pos;
    while (pos < bytes.size() && is_continuation(static_cast<unsigned char>(bytes[pos]))) ++pos;
  }
  return out;
}

}  // namespace morvex

// UTF-8 helpers shared by extraction, chunking and the indexer. White space
// means Unicode White_Space, the set the chunk and extraction rules use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/os_error.h"
#include "util/unicode.h"
#include "util/unicode_text.h"
#include "util/utf8_text.h"

namespace morvex {

// Full lowercase mapping (one character may become several).
std::string unicode_lowercase(std::string_view text);

// The message a failed UTF-8 decode reports.
inline constexpr const char* kInvalidUtf8Text = "stream did not contain valid UTF-8";

}  // namespace morvex

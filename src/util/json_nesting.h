// How deeply JSON from outside (client configuration files, sessions, the
// maker's API replies) may nest. Writing or copying a JSON value recurses
// once per level, so a document of a few hundred kilobytes of brackets
// would overflow the stack or expand into gigabytes when indented.
#pragma once

#include <cstddef>
#include <string_view>

namespace morvex {

// Arrays and objects inside one another, the outermost counted as 1. The
// common readers refuse deeper documents (serde_json at 128).
inline constexpr size_t kMaxJsonNesting = 127;

// The reader's text for a document nested deeper than kMaxJsonNesting.
inline constexpr const char* kJsonTooDeepText = "recursion limit exceeded";

// False when `text` opens more than `limit` arrays or objects inside one
// another; brackets within strings do not count. Reads the text once and
// allocates nothing, so it can run before the document is parsed.
bool json_nesting_within(std::string_view text, size_t limit = kMaxJsonNesting);

}  // namespace morvex

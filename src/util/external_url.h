// Which outside links the application hands to the system's browser.
#pragma once

#include <string_view>

namespace morvex {

// `url` is already trimmed. Allowed: the maker's origin followed by
// nothing, "/", "?" or "#"; "http://localhost:" when the URL's host is
// localhost with a port and no user information; "mailto:"; "cursor://".
// Compared byte for byte, letter case counting.
bool is_allowed_external_url(std::string_view url, std::string_view maker_origin);

}  // namespace morvex

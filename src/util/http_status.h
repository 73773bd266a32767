// HTTP status codes as people read them: "404 Not Found".
#pragma once

#include <string>

namespace morvex {

// The code, a space and its standard reason phrase; a code without one is
// followed by "<unknown status code>".
std::string status_text(long status);

}  // namespace morvex

// The operating system's text for an error, as "<text> (os error N)".
#pragma once

#include <string>
#include <system_error>

namespace morvex {

std::string os_error_text(int error_number);
std::string os_error_text(const std::error_code& ec);

}  // namespace morvex

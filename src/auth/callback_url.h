// Reading the sign-in callback deep link (morvex://auth/callback?code=..&state=..).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvex {

struct CallbackParams {
  std::optional<std::string> code;
  std::optional<std::string> state;
};

// Nothing when the text is not a URL, or not this application's sign-in
// callback (scheme morvex, host exactly "auth", path exactly "/callback").
std::optional<CallbackParams> parse_callback_url(std::string_view url);

// application/x-www-form-urlencoded pairs: "+" is a space, percent escapes
// decoded, ill-formed UTF-8 replaced.
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query);

}  // namespace morvex

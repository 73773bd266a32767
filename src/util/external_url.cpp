#include "util/external_url.h"

#include <curl/curl.h>

#include <memory>
#include <string>

namespace morvex {
namespace {

constexpr std::string_view kLocalhost = "http://localhost:";

bool is_maker_page(std::string_view url, std::string_view origin) {
  if (origin.empty() || !url.starts_with(origin)) return false;
  if (url.size() == origin.size()) return true;
  char next = url[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

bool is_local_server(std::string_view url) {
  if (!url.starts_with(kLocalhost)) return false;
  // Up to where browsers end the authority, only the port may follow.
  std::string_view rest = url.substr(kLocalhost.size());
  std::string_view port = rest.substr(0, rest.find_first_of("/?#\\"));
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return false;
  std::string owned(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return false;
  char* part = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_USER, &part, 0) != CURLUE_NO_USER) {
    curl_free(part);
    return false;
  }
  part = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK || !part) return false;
  bool is_localhost = std::string_view(part) == "localhost";
  curl_free(part);
  return is_localhost;
}

}  // namespace

bool is_allowed_external_url(std::string_view url, std::string_view maker_origin) {
  return is_maker_page(url, maker_origin) || is_local_server(url) || url.starts_with("mailto:") ||
         url.starts_with("cursor://");
}

}  // namespace morvex

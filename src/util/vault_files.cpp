#include "util/vault_files.h"

#include <curl/curl.h>
#include <uuid/uuid.h>

#include <memory>

namespace morvex {
namespace {

namespace fs = std::filesystem;

bool taken(const fs::path& p) {
  // Metadata that cannot be read counts as free, as if nothing were there.
  std::error_code ec;
  auto status = fs::symlink_status(p, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

std::string name_stem(std::string_view name) {
  size_t dot = name.rfind('.');
  std::string stem(dot != std::string_view::npos && dot != 0 ? name.substr(0, dot) : name);
  return stem.empty() ? "file" : stem;
}

}  // namespace

std::string new_uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

fs::path numbered_vault_path(const fs::path& folder, std::string_view name, int number) {
  if (number == 0) return folder / fs::path(std::string(name));
  size_t dot = name.rfind('.');
  // ".ext", or "." for "a."
  std::string suffix(dot != std::string_view::npos && dot != 0 ? name.substr(dot) : std::string_view());
  return folder / fs::path(name_stem(name) + "-" + std::to_string(number) + suffix);
}

fs::path unique_vault_path(const fs::path& folder, std::string_view name) {
  for (int i = 0; i <= kMaxVaultNameNumber; ++i) {
    fs::path candidate = numbered_vault_path(folder, name, i);
    if (!taken(candidate)) return candidate;
  }
  return folder / fs::path(name_stem(name) + "-" + new_uuid_v4());
}

fs::path file_url_path(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (url && curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    bool is_file = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme &&
                   std::string_view(scheme) == "file";
    curl_free(scheme);
    char* host = nullptr;
    // The parser drops "localhost" and refuses file URLs of other hosts.
    bool local = curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host;
    curl_free(host);
    char* path = nullptr;
    if (is_file && local && curl_url_get(url.get(), CURLUPART_PATH, &path, CURLU_URLDECODE) == CURLUE_OK && path) {
      fs::path out(path);
      curl_free(path);
      return out;
    }
    curl_free(path);
  }
  return fs::path(text);
}

}  // namespace morvex

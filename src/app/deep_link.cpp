#include "app/deep_link.h"

#include <curl/curl.h>

#include <vector>

#include <nlohmann/json.hpp>

namespace morvex {

std::optional<std::string> normalize_absolute_url(std::string_view text) {
  CURLU* url = curl_url();
  if (url == nullptr) return std::nullopt;
  std::optional<std::string> out;
  std::string s(text);
  if (s.find('\0') == std::string::npos &&
      curl_url_set(url, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* normalized = nullptr;
    if (curl_url_get(url, CURLUPART_URL, &normalized, 0) == CURLUE_OK && normalized != nullptr) {
      out = normalized;
    }
    curl_free(normalized);
  }
  curl_url_cleanup(url);
  return out;
}

void on_deep_link(App& app, const std::string& payload, const DeepLinkTask& task) {
  nlohmann::json value = nlohmann::json::parse(payload, nullptr, false);
  if (!value.is_array()) return;
  std::vector<std::string> urls;
  for (const auto& item : value) {
    if (!item.is_string()) return;
    auto url = normalize_absolute_url(item.get<std::string>());
    if (!url) return;
    urls.push_back(std::move(*url));
  }
  for (auto& url : urls) {
    app.spawn([&app, task, url = std::move(url)] { task(app, url); });
  }
}

}  // namespace morvex

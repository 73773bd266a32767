// HTTP requests to the maker's web API. Every request gets a client of its
// own and a time limit, so a hung server cannot hold a command forever.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace morvex {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as given; the caller names its type
  bool follow_redirects = true;      // within http and https only
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final reply
  std::string body;
  // Set when the status arrived but the body could not be read whole; the
  // body then holds what was received before the failure.
  std::optional<std::string> body_error;

  bool success() const { return status >= 200 && status <= 299; }
  // The first header of that name (letter case ignored), or nothing.
  std::optional<std::string> header(std::string_view name) const {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const auto& [key, value] : headers) {
      if (key.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < key.size() && same; ++i) same = lower(key[i]) == lower(name[i]);
      if (same) return value;
    }
    return std::nullopt;
  }
};

struct HttpLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{60'000};
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Fails with the client's own error text when no reply was received.
  virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
};

// A new client for one request. Tests may swap the factory.
std::unique_ptr<HttpClient> new_http_client();
using HttpClientFactory = std::function<std::unique_ptr<HttpClient>()>;
void set_http_client_factory(HttpClientFactory factory);  // empty: the platform's

// The platform's own client with the given limits.
std::unique_ptr<HttpClient> new_platform_http_client(const HttpLimits& limits = {});

}  // namespace morvex

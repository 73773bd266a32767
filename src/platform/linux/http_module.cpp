#include "platform/http_module.h"

#include <mutex>

#include "platform/side_module.h"

#ifndef MORVEX_HTTP_MODULE_NAME
#define MORVEX_HTTP_MODULE_NAME "morvex-desktop-http.so"
#endif

namespace morvex {
namespace {

SideModuleTable<HttpFunctions>& http_module() {
  static SideModuleTable<HttpFunctions> module(MORVEX_HTTP_MODULE_NAME, kHttpModuleEntry);
  return module;
}

Result<const HttpFunctions*> http_functions() { return http_module().get(); }

// Stands in for the client when the module cannot be loaded: every request
// fails with the reason.
class UnavailableHttpClient final : public HttpClient {
 public:
  explicit UnavailableHttpClient(std::string why) : why_(std::move(why)) {}
  Result<HttpResponse> send(const HttpRequest&) override { return make_error(why_); }

 private:
  std::string why_;
};

std::mutex g_factory_mutex;
HttpClientFactory g_factory;  // guarded by g_factory_mutex

}  // namespace

void use_linked_http(const HttpFunctions* functions) { http_module().use_linked(functions); }

std::unique_ptr<HttpClient> new_platform_http_client(const HttpLimits& limits) {
  auto functions = http_functions();
  if (!functions) return std::make_unique<UnavailableHttpClient>("no connection is possible: " + functions.error());
  return (*functions)->new_client(limits);
}

std::unique_ptr<HttpClient> new_http_client() {
  HttpClientFactory factory;
  {
    std::lock_guard<std::mutex> lock(g_factory_mutex);
    factory = g_factory;
  }
  return factory ? factory() : new_platform_http_client();
}

void set_http_client_factory(HttpClientFactory factory) {
  std::lock_guard<std::mutex> lock(g_factory_mutex);
  g_factory = std::move(factory);
}

Status download_file(const std::string& url, const std::filesystem::path& dest, const DownloadLimits& limits) {
  auto functions = http_functions();
  if (!functions) return make_error("could not download " + url + ": " + functions.error());
  return (*functions)->download_file(url, dest, limits);
}

}  // namespace morvex

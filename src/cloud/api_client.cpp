#include "cloud/api_client.h"

#include <nlohmann/json.hpp>

#include "platform/platform_info.h"
#include "util/app_version.h"

namespace morvex {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string join(std::string_view api_base, std::string_view path) {
  std::string url(api_base);
  url.append(path);
  return url;
}

std::string bearer(std::string_view token) {
  std::string value = "Bearer ";
  value.append(token);
  return value;
}

Result<HttpResponse> send(HttpRequest request) { return new_http_client()->send(request); }

Result<HttpResponse> post_json(std::string url, std::string body, std::string_view token,
                               bool with_auth) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  if (with_auth) request.headers.emplace_back("Authorization", bearer(token));
  request.body = std::move(body);
  return send(std::move(request));
}

}  // namespace

std::string sign_in_url(std::string_view api_base, std::string_view state) {
  std::string url = join(api_base, "/auth/sign-in?desktop=1&state=");
  for (unsigned char c : state) {
    if (is_ascii_alnum(c)) {
      url.push_back(static_cast<char>(c));
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 0xF]);
    }
  }
  return url;
}

std::string form_urlencode(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if (is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string json_error_text(const std::exception& error) {
  std::string text = error.what();
  // nlohmann appends "; last read: '<input>'" to syntax errors.
  auto cut = text.find("; last read:");
  if (cut != std::string::npos) text.erase(cut);
  return text;
}

Result<HttpResponse> exchange_code(std::string_view api_base, std::string_view code,
                                   std::string_view state) {
  nlohmann::json body = {{"code", code}, {"state", state}};
  return post_json(join(api_base, "/api/auth/desktop/exchange"), body.dump(), {}, false);
}

Result<HttpResponse> register_device(std::string_view api_base, std::string_view token,
                                     std::string_view device_id) {
  nlohmann::json body = {
      {"app_version", kAppVersion}, {"device_id", device_id}, {"platform", platform_os_name()}};
  return post_json(join(api_base, "/api/desktop/device"), body.dump(), token, true);
}

Result<HttpResponse> push_file_list(std::string_view api_base, std::string_view token,
                                    std::string json_body) {
  return post_json(join(api_base, "/api/desktop/sync/push"), std::move(json_body), token, true);
}

Result<HttpResponse> pull_documents(std::string_view api_base, std::string_view token,
                                    std::string_view device_id, std::string_view since) {
  HttpRequest request;
  request.url = join(api_base, "/api/desktop/sync/pull");
  request.url += "?device_id=" + form_urlencode(device_id) + "&since=" + form_urlencode(since);
  request.headers.emplace_back("Authorization", bearer(token));
  return send(std::move(request));
}

Result<HttpResponse> send_delete_notice(std::string_view api_base, std::string_view token,
                                        std::string_view document_id) {
  nlohmann::json body = {{"document_id", document_id}, {"keep_cloud", true}};
  return post_json(join(api_base, "/api/desktop/sync/delete"), body.dump(), token, true);
}

std::string update_url(std::string_view api_base, std::string_view version) {
  std::string url = join(api_base, "/api/desktop/updates/");
  url.append(platform_os_name()).append("/").append(platform_arch_name()).append("/");
  url.append(version);
  return url;
}

Result<HttpResponse> fetch_update_info(std::string_view api_base, std::string_view version) {
  HttpRequest request;
  request.url = update_url(api_base, version);
  return send(std::move(request));
}

Result<HttpResponse> post_onboarding(std::string_view api_base, std::string_view token,
                                     std::string json_body) {
  return post_json(join(api_base, "/api/onboarding"), std::move(json_body), token, true);
}

}  // namespace morvex

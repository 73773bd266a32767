#include "cloud/update_check.h"

#include <algorithm>
#include <limits>

#include "cloud/api_client.h"
#include "platform/platform_info.h"
#include "util/app_version.h"
#include "util/json_nesting.h"
#include "util/unicode_text.h"

namespace morvex {
namespace {

constexpr const char* kUnreachable = "Could not reach update server.";
constexpr const char* kUpToDate = "You are on the latest Morvex Desktop version.";

std::string download_fallback(std::string_view api_base) {
  return std::string(api_base) + "/download";
}

}  // namespace

nlohmann::ordered_json update_info_json(const UpdateInfo& info) {
  nlohmann::ordered_json out;
  out["current_version"] = info.current_version;
  out["latest_version"] = info.latest_version;
  out["update_available"] = info.update_available;
  out["notes"] = info.notes;
  out["download_url"] = info.download_url;
  return out;
}

Result<UpdateInfo> check_for_updates(std::string_view api_base) {
  const std::string current = kAppVersion;
  auto reply = fetch_update_info(api_base, current);
  if (!reply.ok()) return std::move(reply).take_error();
  if (!reply->success()) {
    return UpdateInfo{current, current, false, kUnreachable, download_fallback(api_base)};
  }
  if (reply->body_error) return make_error(*reply->body_error);
  if (!json_nesting_within(reply->body)) {
    return make_error(std::string("error decoding response body: ") + kJsonTooDeepText);
  }
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(reply->body);
  } catch (const std::exception& e) {
    return make_error("error decoding response body: " + json_error_text(e));
  }

  std::string latest = current;
  std::string notes;
  std::string download = download_fallback(api_base);
  if (body.is_object()) {
    if (auto it = body.find("version"); it != body.end() && it->is_string()) latest = it->get<std::string>();
    if (auto it = body.find("notes"); it != body.end() && it->is_string()) notes = it->get<std::string>();
    std::string key = std::string(platform_os_name()) + "-" + platform_arch_name();
    if (auto platforms = body.find("platforms"); platforms != body.end() && platforms->is_object()) {
      if (auto entry = platforms->find(key); entry != platforms->end() && entry->is_object()) {
        if (auto url = entry->find("url"); url != entry->end() && url->is_string()) {
          download = url->get<std::string>();
        }
      }
    }
  }
  bool available = is_newer_version(latest, current);
  if (notes.empty() && !available) notes = kUpToDate;
  return UpdateInfo{current, latest, available, notes, download};
}

uint64_t leading_digits(std::string_view part) {
  uint64_t value = 0;
  bool any = false;
  for (char c : part) {
    if (c < '0' || c > '9') break;
    any = true;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return any ? value : 0;
}

std::vector<uint64_t> parse_version_parts(std::string_view version) {
  std::vector<uint64_t> parts;
  size_t start = 0;
  while (true) {
    size_t dot = version.find('.', start);
    parts.push_back(leading_digits(version.substr(start, dot == std::string_view::npos ? dot : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
  auto normalise = [](std::string_view v) {
    v = trim_white_space(v);
    while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    return parse_version_parts(v);
  };
  auto a = normalise(candidate);
  auto b = normalise(current);
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = i < a.size() ? a[i] : 0;
    uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace morvex

// Asks the maker's update interface whether a newer desktop version exists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace morvex {

struct UpdateInfo {
  std::string current_version;
  std::string latest_version;
  bool update_available = false;
  std::string notes;
  std::string download_url;
};

// Keys in declared order.
nlohmann::ordered_json update_info_json(const UpdateInfo& info);

// Fails only with the HTTP client's error text (no reply, or a success
// reply that is not JSON).
Result<UpdateInfo> check_for_updates(std::string_view api_base);

// True when `candidate` is a greater dotted version than `current`; a
// leading "v" is ignored, a part reads as its leading digits.
bool is_newer_version(std::string_view candidate, std::string_view current);

uint64_t leading_digits(std::string_view part);
std::vector<uint64_t> parse_version_parts(std::string_view version);

}  // namespace morvex

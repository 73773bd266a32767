#include "commands/command.h"

#include <format>
#include <limits>

namespace morvex {
namespace {

// How a JSON value is named in a type-mismatch reason.
std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return std::format("integer `{}`", v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::format("integer `{}`", v.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return std::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::string: return std::format("string {}", v.dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

std::string mismatch(const nlohmann::json& v, std::string_view expected) {
  return std::format("invalid type: {}, expected {}", describe(v), expected);
}

}  // namespace

Args::Args(std::string command, nlohmann::json args)
    : command_(std::move(command)), args_(std::move(args)) {}

Error Args::invalid(std::string_view key, const std::string& reason) const {
  return make_error(std::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

Result<const nlohmann::json*> Args::find(std::string_view key) const {
  if (args_.is_object()) {
    auto it = args_.find(key);
    if (it != args_.end()) return &*it;
  }
  return invalid(key, std::format("command {} missing required key {}", command_, key));
}

Result<std::string> Args::text(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::move(v).take_error();
  if (!(*v)->is_string()) return invalid(key, mismatch(**v, "a string"));
  return (*v)->get<std::string>();
}

Result<std::optional<std::string>> Args::text_or_null(std::string_view key) const {
  if (!args_.is_object()) return std::optional<std::string>();
  auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return invalid(key, mismatch(*it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::vector<std::string>> Args::text_list(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::move(v).take_error();
  if (!(*v)->is_array()) return invalid(key, mismatch(**v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : **v) {
    if (!item.is_string()) return invalid(key, mismatch(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<bool> Args::boolean(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::move(v).take_error();
  if (!(*v)->is_boolean()) return invalid(key, mismatch(**v, "a boolean"));
  return (*v)->get<bool>();
}

Result<uint64_t> Args::non_negative_integer(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::move(v).take_error();
  const nlohmann::json& j = **v;
  if (j.is_number_unsigned()) return j.get<uint64_t>();
  if (j.is_number_integer()) {
    int64_t n = j.get<int64_t>();
    if (n < 0) return invalid(key, std::format("invalid value: integer `{}`, expected u64", n));
    return static_cast<uint64_t>(n);
  }
  return invalid(key, mismatch(j, "u64"));
}

}  // namespace morvex

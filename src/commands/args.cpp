#include "commands/command.h"

#include <limits>

namespace morvex {
namespace {

// How a JSON value is named in a type-mismatch reason.
std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + v.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

std::string mismatch(const nlohmann::json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

}  // namespace

Args::Args(std::string command, nlohmann::json args)
    : command_(std::move(command)), args_(std::move(args)) {}

Error Args::invalid(std::string_view key, const std::string& reason) const {
  return make_error("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason);
}

Result<const nlohmann::json*> Args::find(std::string_view key) const {
  if (args_.is_object()) {
    auto it = args_.find(key);
    if (it != args_.end()) return &*it;
  }
  return invalid(key, "command " + command_ + " missing required key " + std::string(key));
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
    if (n < 0) return invalid(key, "invalid value: integer `" + std::to_string(n) + "`, expected u64");
    return static_cast<uint64_t>(n);
  }
  return invalid(key, mismatch(j, "u64"));
}

}  // namespace morvex

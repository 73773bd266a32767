// Reads the arguments of one framework or plugin command; its failures are
// the framework's texts that the page receives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace morvex {

// Texts from arguments may hold ill-formed UTF-8; it is replaced rather
// than thrown on.
inline std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
inline std::string dump_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Reads one call's arguments; failures are the texts the page receives.
class PluginArgs {
 public:
  PluginArgs(std::string name, const nlohmann::json& args) : name_(std::move(name)), args_(args) {}

  const nlohmann::json* find(const char* key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() || it->is_null() ? nullptr : &*it;
  }
  Result<std::string> text(const char* key) const {
    const nlohmann::json* v = find(key);
    if (v == nullptr) return missing(key);
    if (!v->is_string()) return invalid(key, "expected a string");
    return v->get<std::string>();
  }
  std::optional<std::string> optional_text(const nlohmann::json& object, const char* key) const {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  Result<uint64_t> rid() const {
    const nlohmann::json* v = find("rid");
    if (v == nullptr) return missing("rid");
    if (!v->is_number_unsigned()) return invalid("rid", "expected a resource id");
    return v->get<uint64_t>();
  }
  Error missing(const char* key) const {
    return invalid(key, "command " + name_ + " missing required key " + key);
  }
  Error invalid(const char* key, const std::string& reason) const {
    return make_error("invalid args `" + std::string(key) + "` for command `" + name_ + "`: " + reason);
  }

 private:
  std::string name_;
  const nlohmann::json& args_;
};

}  // namespace morvex

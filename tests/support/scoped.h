// Scoped test resources: a temporary folder that removes itself, and an
// environment key set for a scope.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace morvex::testing_support {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "morvex-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or with no value, unsets) an environment key for a scope, then
// restores it.
class EnvOverride {
 public:
  EnvOverride(std::string key, std::optional<std::string> value) : key_(std::move(key)) {
    if (const char* old = getenv(key_.c_str())) old_ = old;
    apply(value);
  }
  ~EnvOverride() { apply(old_); }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) setenv(key_.c_str(), value->c_str(), 1);
    else unsetenv(key_.c_str());
  }
  std::string key_;
  std::optional<std::string> old_;
};

}  // namespace morvex::testing_support

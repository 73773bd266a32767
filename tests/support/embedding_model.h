// Where the tests find the real all-MiniLM-L6-v2 files that the set-up
// provisions, and the reference fixtures made from them.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace morvex::embedding_test {

// The cache folder the set-up filled (scripts/test-env.sh exports it).
inline std::filesystem::path provisioned_cache_dir() {
  if (const char* env = std::getenv("MORVEX_MODEL_CACHE"); env != nullptr && *env != '\0') return env;
  return std::filesystem::path(MORVEX_SOURCE_DIR) / ".deps" / "models";
}

inline std::filesystem::path provisioned_model_dir() { return provisioned_cache_dir() / "all-MiniLM-L6-v2"; }

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline nlohmann::json read_fixture(const std::string& name) {
  return nlohmann::json::parse(
      read_file(std::filesystem::path(MORVEX_SOURCE_DIR) / "tests" / "fixtures" / "embedding" / name));
}

// A fresh folder under the temp directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "morvex-embed-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace morvex::embedding_test

// The answers of the framework's path group: text operations on paths with
// the framework's own rules (its normalisation drops "." and lets ".."
// remove the part before it, never climbing above the start), and the base
// folders that `resolve_directory` names by number.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace morvex::path_text {

std::string normalize(const std::string& path);
std::string join(const std::vector<std::string>& parts);
// Against `cwd`; an absolute part starts over from itself.
std::string resolve(const std::string& cwd, const std::vector<std::string>& parts);
Result<std::string> dirname(const std::string& path);
// Without the dot.
Result<std::string> extname(const std::string& path);
Result<std::string> basename(const std::string& path, const std::optional<std::string>& ext);
bool is_absolute(const std::string& path);

// The framework's base-folder numbers.
enum BaseDirectory : int {
  kAudio = 1, kCache, kConfig, kData, kLocalData, kDocument, kDownload, kPicture, kPublic, kVideo,
  kResource, kTemp, kAppConfig, kAppData, kAppLocalData, kAppCache, kAppLog, kDesktop, kExecutable,
  kFont, kHome, kRuntime, kTemplate,
};
constexpr int kLastBaseDirectory = kTemplate;

struct BaseFolders {
  // The environment as the process sees it.
  std::function<std::optional<std::string>(const char* name)> env;
  std::string home;        // empty when unknown
  std::string identifier;  // the app's own folders are named after it
  // The folders the desktop names itself (music, documents, the desktop...)
  // and the resource folder; none when the desktop names none.
  std::function<std::optional<std::string>(int number)> special;
};

Result<std::string> base_directory(int number, const BaseFolders& folders);
// `path` is added below the base folder; an absolute one stands alone.
Result<std::string> resolve_directory(int number, const std::optional<std::string>& path,
                                      const BaseFolders& folders);

}  // namespace morvex::path_text

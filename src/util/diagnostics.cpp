#include "util/diagnostics.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace morvex {

void log_line(std::string_view prefix, std::string_view text) {
  // One write per line so lines of different threads never interleave.
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text).push_back('\n');
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace morvex

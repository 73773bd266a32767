#include "platform/executable_path.h"

#include <system_error>

namespace morvex {

Result<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error(ec.message());
  return path;
}

}  // namespace morvex

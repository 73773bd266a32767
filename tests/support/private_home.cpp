// Every test process runs in a home folder and working folder of its own, so
// nothing a test writes, not even through the data folder's relative
// fallback, lands in the folder it was started from. A child run of a test
// binary keeps the environment its parent test gave it.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

constexpr const char* kMarker = "MORVEX_TEST_PRIVATE_HOME";

class PrivateHome {
 public:
  PrivateHome() {
    if (getenv(kMarker)) return;
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "morvex-home-XXXXXX").string();
    if (ec || !mkdtemp(pattern.data())) {
      std::fprintf(stderr, "no private home folder for the tests: %s\n", pattern.c_str());
      std::abort();
    }
    dir_ = pattern;
    setenv(kMarker, pattern.c_str(), 1);
    setenv("HOME", pattern.c_str(), 1);
    // The user's folders follow HOME; the runtime folder (the session bus) stays.
    for (const char* key : {"USERPROFILE", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      unsetenv(key);
    }
    std::filesystem::current_path(dir_);
  }
  ~PrivateHome() {
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::current_path("/", ec);
    std::filesystem::remove_all(dir_, ec);
  }
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

 private:
  std::filesystem::path dir_;
};

const PrivateHome kPrivateHome;

}  // namespace

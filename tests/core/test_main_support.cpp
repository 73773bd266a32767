// Test-wide set-up: documents are parsed by the real helper process, the
// built morvex-desktop executable, as in the application; the process
// locale comes from the environment, as in the window's process.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "indexing/extract_worker.h"

namespace {
const bool kHelperConfigured = [] {
  morvex::set_extract_helper_executable(MORVEX_EXECUTABLE);
  return true;
}();

const bool kLocaleFromEnvironment = [] {
  std::setlocale(LC_ALL, "");
  // The comma-locale run must not pass quietly in another locale.
  if (std::getenv("MORVEX_EXPECT_COMMA_LOCALE") && std::strcmp(std::localeconv()->decimal_point, ",") != 0) {
    std::fprintf(stderr, "the process locale has no comma decimal separator: run scripts/setup.sh\n");
    std::exit(1);
  }
  return true;
}();
}  // namespace

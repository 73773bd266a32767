// Test-wide set-up: documents are parsed by the real helper process, the
// built morvex-desktop executable, as in the application.
#include "indexing/extract_worker.h"

namespace {
const bool kHelperConfigured = [] {
  morvex::set_extract_helper_executable(MORVEX_EXECUTABLE);
  return true;
}();
}  // namespace

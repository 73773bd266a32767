// Starts an installed desktop application by its name, the way a user
// would from the desktop's application menu.
#pragma once

#include <memory>
#include <string>

#include "util/result.h"

namespace morvex {

class AppLauncher {
 public:
  virtual ~AppLauncher() = default;
  // `name` is the application's display name ("Claude"); no shell is involved.
  virtual Status launch_app(const std::string& name) = 0;
};

// The process-wide launcher; tests may replace it.
AppLauncher& app_launcher();
void set_app_launcher(std::unique_ptr<AppLauncher> launcher);

}  // namespace morvex

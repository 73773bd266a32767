// Starts an installed desktop application by its name, the way a user
// would from the desktop's application menu.
#pragma once

#include <memory>
#include <string>

#include "util/result.h"

namespace morvex {

enum class AppLaunch { kStarted, kNotInstalled };

class AppLauncher {
 public:
  virtual ~AppLauncher() = default;
  // `name` is the application's display name ("Claude"); no shell is involved.
  // kNotInstalled when no application of that name is known; an error when
  // one is but it could not be started.
  virtual Result<AppLaunch> launch_app(const std::string& name) = 0;
};

// The process-wide launcher; tests may replace it.
AppLauncher& app_launcher();
void set_app_launcher(std::unique_ptr<AppLauncher> launcher);

}  // namespace morvex

// The desktop framework on GTK 3 and WebKitGTK: one GtkApplication (event
// loop on the main thread, single instance over the session bus with an
// owner-only socket as fallback), the configured windows with their web
// views, the asset scheme, the page bridge with the framework's own
// commands, the notification-area icon and the worker pool.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/context.h"
#include "platform/invoke.h"
#include "util/result.h"

namespace morvex {

inline constexpr const char* kAssetScheme = "morvex-app";
inline constexpr const char* kAssetOrigin = "morvex-app://localhost";

struct DesktopHooks {
  // Runs once on the UI thread after the windows exist; an error ends the
  // start-up with "Failed to setup app: {}".
  std::function<Status(App&)> setup;
  // The program's command table; false for an unknown name.
  std::function<bool(App&, Invocation&)> invoke;
  // The opener plugin's URL opening (after its scope check).
  std::function<Status(const std::string& url)> open_url;
  // The folder of the key-value store plugin's files.
  std::filesystem::path store_dir;
};

struct DesktopOptions {
  // Started by WebKitWebDriver: the web view may be driven.
  bool automation = false;
  // Deep-link URLs given on the command line.
  std::vector<std::string> start_urls;
};

// Runs until the application exits and gives its exit code. Fails with the
// framework's text when the application cannot run or the set-up fails.
Result<int> run_gtk_app(GeneratedContext ctx, DesktopHooks hooks, DesktopOptions options);

}  // namespace morvex

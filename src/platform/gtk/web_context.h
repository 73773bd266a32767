// The web context that every window shares: the asset scheme, answered
// from the embedded assets, and the sessions of WebKitWebDriver.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "platform/context.h"
#include "platform/gtk/asset_server.h"

namespace morvex {

struct AutomationInfo {
  std::string name;
  SemVer version;
  // The view a WebDriver session drives.
  std::function<WebKitWebView*()> main_view;
};

// `assets` must outlive the process's web context. UI thread, before the
// first web view.
void set_up_web_context(const AssetServer& assets, bool automation, AutomationInfo info);

}  // namespace morvex

// The notification-area icon served by the program itself over the session
// bus (the StatusNotifierItem protocol, with its menu as a dbusmenu), so
// that a left click on the icon reaches us as Activate. Where no
// StatusNotifier watcher runs, an XEmbed status icon stands in.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/app.h"

namespace morvex {

struct StatusNotifierOptions {
  std::string id;  // the item's Id, the application identifier
  Icon icon;
  std::vector<TrayMenuItem> menu;
  // UI thread.
  std::function<void(const std::string& id)> on_menu;
  std::function<void()> on_activate;
  // Whether something shows the icon, each time that changes.
  std::function<void(bool shown)> on_shown_changed;
};

class StatusNotifierItem {
 public:
  // `bus` may be null (no session bus): only the XEmbed icon is tried.
  // UI thread.
  static std::unique_ptr<StatusNotifierItem> start(GDBusConnection* bus, StatusNotifierOptions options);
  virtual ~StatusNotifierItem() = default;
  // Whether something shows the icon: a StatusNotifier watcher took the
  // item and reports a host that shows items, or an XEmbed tray embedded
  // the stand-in.
  virtual bool shown() const = 0;
};

}  // namespace morvex

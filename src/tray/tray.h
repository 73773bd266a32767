// The notification-area icon: "Show Morvex" brings the window back, "Quit"
// ends the process.
#pragma once

#include <string>

#include "platform/app.h"

namespace morvex {

// Icon made from the default window icon; fails when the tray cannot be
// created, which fails the start-up.
Status build_tray(App& app, const Icon& icon);
void on_tray_menu_event(App& app, const std::string& id);
void on_tray_icon_event(App& app, const TrayIconEvent& event);
// Shows the hidden window when the icon stops being shown.
void on_tray_connection_changed(App& app, bool connected);

}  // namespace morvex

#include "tray/tray.h"

namespace morvex {
namespace {

void show_main_window(App& app) {
  Window* window = app.get_window("main");
  if (window == nullptr) return;
  (void)window->show();
  (void)window->set_focus();
}

}  // namespace

Status build_tray(App& app, const Icon& icon) {
  TrayOptions options;
  options.icon = icon;
  options.menu = {{"show", "Show Morvex", true}, {"quit", "Quit", true}};
  options.on_menu_event = [&app](const std::string& id) { on_tray_menu_event(app, id); };
  options.on_icon_event = [&app](const TrayIconEvent& event) { on_tray_icon_event(app, event); };
  options.on_connected_changed = [&app](bool connected) { on_tray_connection_changed(app, connected); };
  return app.create_tray(std::move(options));
}

void on_tray_menu_event(App& app, const std::string& id) {
  if (id == "show") {
    show_main_window(app);
  } else if (id == "quit") {
    app.exit(0);
  }
}

void on_tray_icon_event(App& app, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::Click && event.button == MouseButton::Left &&
      event.state == MouseButtonState::Up) {
    show_main_window(app);
  }
}

void on_tray_connection_changed(App& app, bool connected) {
  if (connected) return;
  // A hidden window could no longer be brought back.
  Window* window = app.get_window("main");
  if (window == nullptr || window->is_visible()) return;
  show_main_window(app);
}

}  // namespace morvex

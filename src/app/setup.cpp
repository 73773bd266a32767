#include "app/setup.h"

#include "tray/tray.h"

namespace morvex {

Status setup_app(App& app, const GeneratedContext& context) {
  if (Status tray = build_tray(app, context.default_window_icon); !tray) return tray;

  if (Window* main = app.get_window("main")) {
    main->on_window_event([&app, main](WindowEvent& event) { on_main_window_event(app, *main, event); });
  }
  return {};
}

void on_main_window_event(App& app, Window& window, WindowEvent& event) {
  if (event.kind() != WindowEventKind::CloseRequested) return;
  if (!app.tray_connected()) {
    // Nothing could bring a hidden window back, nor quit.
    app.exit(0);
    return;
  }
  event.prevent_close();
  (void)window.hide();
}

}  // namespace morvex

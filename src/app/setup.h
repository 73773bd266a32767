// The application's set-up, run once on the UI thread when the window
// exists, and the handler of the main window's events.
#pragma once

#include "platform/app.h"
#include "platform/context.h"

namespace morvex {

Status setup_app(App& app, const GeneratedContext& context);

// A close request hides the window while a tray icon can bring it back;
// without one, closing ends the process (exit code 0).
void on_main_window_event(App& app, Window& window, WindowEvent& event);

}  // namespace morvex

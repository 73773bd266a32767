// Kept apart: Xlib's macros (Status among them) clash with our names.
#pragma once

namespace morvex {

// Whether an XEmbed system tray owns its selection on the default display.
bool x11_system_tray_present();

}  // namespace morvex

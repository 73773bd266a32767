// The web view of a window: the page bridge's script and its messages, the
// only pages it may show, and reloading a page whose web process ended.
#pragma once

#include <webkit2/webkit2.h>

#include "platform/gtk/gtk_window.h"

namespace morvex {

// A new web view reporting to `window`'s host; the window is not given it
// yet. UI thread.
WebKitWebView* create_web_view(GtkWindowImpl& window, bool automation);

}  // namespace morvex

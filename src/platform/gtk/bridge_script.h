// The page object injected into every page of our own origin before its
// scripts run.
#pragma once

namespace morvex {

// Globals it defines (the names the page of ui/ looks for):
//   __TAURI_INTERNALS__.invoke(cmd, args) -> Promise (resolves with the JSON result,
//       rejects with the command's error value)
//   __TAURI_INTERNALS__.transformCallback(fn, once) -> numeric callback id
//   __TAURI_INTERNALS__.unregisterCallback(id)
//   __TAURI_EVENT_PLUGIN_INTERNALS__.unregisterListener(event, eventId)
//   __MORVEX_IPC__ (native side only: settle, addListener, dispatch)
extern const char kBridgeScript[];

}  // namespace morvex

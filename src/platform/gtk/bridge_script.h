// The page object injected into every page of our own origin before its
// scripts run.
#pragma once

namespace morvex {

// Globals it defines (the names the page of ui/ looks for):
//   __MORVEX_BRIDGE__.invoke(cmd, args) -> Promise (resolves with the JSON result,
//       rejects with the command's error value)
//   __MORVEX_BRIDGE__.transformCallback(fn, once) -> numeric callback id
//   __MORVEX_BRIDGE__.unregisterCallback(id)
//   __MORVEX_EVENTS__.unregisterListener(event, eventId)
//   __MORVEX_IPC__ (native side only: settle, addListener, dispatch)
extern const char kBridgeScript[];

}  // namespace morvex

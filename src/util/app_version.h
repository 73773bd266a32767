#pragma once

namespace morvex {

// The application's version: shown by the interface, sent with the update
// check and the device registration.
inline constexpr const char* kAppVersion = "0.1.3";

}  // namespace morvex

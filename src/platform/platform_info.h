// The names this build gives the maker's web API for its operating system
// and processor (update requests, device registration).
#pragma once

namespace morvex {

const char* platform_os_name();    // "linux"
const char* platform_arch_name();  // "x86_64", "aarch64", ...

}  // namespace morvex

// HTTP (libcurl and the TLS stack under it) lives in a module beside the
// executable, loaded by the first request or download, so a process that
// never goes online never loads it. A program with the implementation
// linked in (the desktop module, tests) uses that instead.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/file_download.h"
#include "platform/http_client.h"

namespace morvex {

struct HttpFunctions {
  std::unique_ptr<HttpClient> (*new_client)(const HttpLimits& limits);
  Status (*download_file)(const std::string& url, const std::filesystem::path& dest, const DownloadLimits& limits);
};

// The module's one entry point: extern "C" const HttpFunctions* ().
inline constexpr const char* kHttpModuleEntry = "morvex_http_functions";

// Called by the implementation when it is linked into the program; the
// module is then never loaded.
void use_linked_http(const HttpFunctions* functions);

}  // namespace morvex

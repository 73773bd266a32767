// What the HTTP module carries: requests and downloads through libcurl.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/http_module.h"

namespace morvex {

std::unique_ptr<HttpClient> new_curl_http_client(const HttpLimits& limits);
Status curl_download_file(const std::string& url, const std::filesystem::path& dest, const DownloadLimits& limits);

const HttpFunctions* curl_http_functions();

}  // namespace morvex

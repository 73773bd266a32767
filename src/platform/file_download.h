// Downloading a large file straight to disk, as the embedding model's
// first use needs: streamed, with a stall limit rather than a total one.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "util/result.h"

namespace morvex {

struct DownloadLimits {
  std::chrono::seconds connect{30};
  // Abandoned when nothing arrives for this long.
  std::chrono::seconds stall{60};
};

// Downloads url (http or https; redirects to https only) to dest. The bytes
// go to a temporary file beside dest that is renamed to dest only once the
// transfer is complete and answered 200, so a cut or failed download never
// leaves a file under dest's name.
Status download_file(const std::string& url, const std::filesystem::path& dest, const DownloadLimits& limits);

}  // namespace morvex

// Opens a URL with the desktop's default handler (browser, custom scheme).
#pragma once

#include <memory>
#include <string>

#include "util/result.h"

namespace morvex {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // The URL is handed over as one argument, never through a shell.
  virtual Status open_url(const std::string& url) = 0;
};

// The process-wide opener; tests may replace it.
UrlOpener& url_opener();
void set_url_opener(std::unique_ptr<UrlOpener> opener);

}  // namespace morvex

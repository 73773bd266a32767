// Answers the window's requests from the embedded assets: lookup with the
// page as the last fallback, Brotli decompression, the content type by
// extension, and the content security policy on every page.
#pragma once

#include <string>
#include <string_view>

#include "platform/context.h"
#include "util/result.h"

namespace morvex {

struct AssetResponse {
  std::string path;  // the asset that answered
  std::string content_type;
  std::string body;
  std::string csp;  // empty for anything but a page
};

class AssetServer {
 public:
  AssetServer(const AssetMap& assets, const ScriptHashes& hashes, std::string csp)
      : assets_(assets), hashes_(hashes), csp_(std::move(csp)) {}

  // `request_path` as the URI has it ("/", "/index.html", "/settings").
  // Fails only when neither the path nor index.html exists, or a stored
  // stream cannot be decompressed.
  Result<AssetResponse> serve(std::string_view request_path) const;

  // The policy for one page: the configured one plus script-src with 'self'
  // and the script hashes.
  std::string page_csp(std::string_view page_path) const;

 private:
  const AssetMap& assets_;
  const ScriptHashes& hashes_;
  std::string csp_;
};

std::string content_type_for(std::string_view path);
Result<std::string> brotli_decompress(std::string_view compressed);

}  // namespace morvex

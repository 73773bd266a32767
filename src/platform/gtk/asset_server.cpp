#include "platform/gtk/asset_server.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace morvex {

Result<std::string> brotli_decompress(std::string_view compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return make_error("cannot create the Brotli decoder");
  std::string out;
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  size_t avail_in = compressed.size();
  std::array<uint8_t, 64 * 1024> buffer;
  BrotliDecoderResult result;
  do {
    uint8_t* next_out = buffer.data();
    size_t avail_out = buffer.size();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return make_error("corrupt embedded asset");
  return out;
}

std::string content_type_for(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},
      {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"},
      {".map", "application/json"},  {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},
      {".svg", "image/svg+xml"},     {".ico", "image/x-icon"},
      {".woff", "font/woff"},        {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},
      {".txt", "text/plain"},        {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
  };
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(path.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [e, type] : kTypes) {
      if (ext == e) return std::string(type);
    }
  }
  return "application/octet-stream";
}

std::string AssetServer::page_csp(std::string_view page_path) const {
  std::string script_src = "script-src 'self'";
  for (const auto& h : hashes_.global) script_src += " " + h;
  auto it = hashes_.inline_by_page.find(std::string(page_path));
  if (it != hashes_.inline_by_page.end()) {
    for (const auto& h : it->second) script_src += " " + h;
  }
  if (csp_.empty()) return script_src;
  return csp_ + "; " + script_src;
}

Result<AssetResponse> AssetServer::serve(std::string_view request_path) const {
  std::string path(request_path);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    "/index.html"};
  for (const auto& candidate : candidates) {
    auto it = assets_.find(candidate);
    if (it == assets_.end()) continue;
    auto body = brotli_decompress(it->second);
    if (!body) return std::move(body).take_error();
    AssetResponse response;
    response.path = candidate;
    response.content_type = content_type_for(candidate);
    response.body = std::move(body.value());
    if (response.content_type == "text/html") response.csp = page_csp(candidate);
    return response;
  }
  return make_error("asset not found: " + std::string(request_path));
}

}  // namespace morvex

// Data linked into the executable at build time (tools/embed_assets.cpp):
// the web interface's files, Brotli-compressed, with the hashes of their
// scripts, and the files of config/.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace morvex::embedded {

struct Blob {
  const unsigned char* data;
  size_t size;
};

struct File {
  const char* path;  // assets: absolute, beginning with "/"; config: relative
  Blob bytes;        // assets: a Brotli stream; config: the file as it is
};

struct PageHashes {
  const char* page;
  std::vector<std::string> hashes;
};

std::span<const File> assets();
std::span<const File> config();
// "'sha256-...'" of every script file, and of each page's inline scripts.
std::vector<std::string> global_script_hashes();
std::vector<std::pair<std::string, std::vector<std::string>>> inline_script_hashes();

}  // namespace morvex::embedded

#include "indexing/model_files.h"

#include <system_error>

#include "platform/file_download.h"

namespace morvex {
namespace {

struct HubFile {
  const char* name;
  const char* hub_path;
};

// Where the hub keeps the ONNX export and the tokenizer of the model.
constexpr HubFile kTokenizerFile{"tokenizer.json", "sentence-transformers/all-MiniLM-L6-v2/resolve/main/tokenizer.json"};
constexpr HubFile kModelFile{"model.onnx", "sentence-transformers/all-MiniLM-L6-v2/resolve/main/onnx/model.onnx"};

std::string join_url(std::string base, const char* path) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + path;
}

}  // namespace

Result<ModelFiles> ensure_model_files(const SentenceEmbedderOptions& options) {
  if (options.cache_dir.empty()) {
    return make_error(std::string("no folder for the model cache (set ") + kModelCacheEnv + " or HOME)");
  }
  const std::filesystem::path dir = options.cache_dir / kModelName;
  ModelFiles files{dir / kModelFile.name, dir / kTokenizerFile.name, {}};

  // The small file first: a hub that fails, fails before the large one.
  for (const HubFile& file : {kTokenizerFile, kModelFile}) {
    const std::filesystem::path dest = dir / file.name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(dest, ec)) continue;
    if (options.hub_url.empty()) {
      return make_error("the model file " + dest.string() + " is missing and no model hub is set");
    }
    std::filesystem::create_directories(dir, ec);
    if (ec) return make_error("cannot create the model cache folder " + dir.string() + ": " + ec.message());
    auto status = download_file(join_url(options.hub_url, file.hub_path), dest,
                                DownloadLimits{options.connect_timeout, options.stall_timeout});
    if (!status) return std::move(status).take_error();
    files.fetched.push_back(dest);
  }
  return files;
}

}  // namespace morvex

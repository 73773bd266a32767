// The model's files in the runner's cache folder, and their first-use
// download from the model hub.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "indexing/sentence_embedder.h"
#include "util/result.h"

namespace morvex {

inline constexpr const char* kModelName = "all-MiniLM-L6-v2";

struct ModelFiles {
  std::filesystem::path model;
  std::filesystem::path tokenizer;
  std::vector<std::filesystem::path> fetched;  // downloaded by this call
};

// Fetches whichever of the two files is missing from the cache folder.
Result<ModelFiles> ensure_model_files(const SentenceEmbedderOptions& options);

}  // namespace morvex

// The sentence-embedding runner behind embed_text: a model object made
// from the runner's options that embeds a list of texts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace morvex {

class SentenceEmbedder {
 public:
  virtual ~SentenceEmbedder() = default;
  // One vector per text (the mean-pooled last hidden state, not normalised).
  virtual Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) = 0;
};

// Creates all-MiniLM-L6-v2 from the runner's default options (cache folder,
// 512-token limit, CPU execution); fetches missing model files first.
Result<std::unique_ptr<SentenceEmbedder>> create_sentence_embedder();

}  // namespace morvex

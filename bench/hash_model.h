// The hash vectors served in the model's place: the pipeline's cost
// without the model, for the benchmarks that measure everything else.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "indexing/embedding.h"
#include "indexing/sentence_embedder.h"

namespace morvex::bench {

class HashModel : public SentenceEmbedder {
 public:
  Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back(hash_embedding(t));
    return out;
  }
};

inline Result<std::unique_ptr<SentenceEmbedder>> make_hash_model() {
  return std::unique_ptr<SentenceEmbedder>(new HashModel);
}

}  // namespace morvex::bench

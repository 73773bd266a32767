// Helpers shared by the core tests: temporary folders, environment
// overrides, and a deterministic embedder.
#pragma once

#include "../support/scoped.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "indexing/embedding.h"
#include "indexing/sentence_embedder.h"

namespace morvex::testing_support {

// The hash vectors, served as if they came from the model: tests of the
// db layer stay deterministic and never load the real model.
class HashEmbedder : public SentenceEmbedder {
 public:
  Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back(hash_embedding(t));
    return out;
  }
};

inline void use_hash_embedder() {
  set_sentence_embedder_factory_for_testing(
      []() -> Result<std::unique_ptr<SentenceEmbedder>> { return std::unique_ptr<SentenceEmbedder>(new HashEmbedder); });
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace morvex::testing_support

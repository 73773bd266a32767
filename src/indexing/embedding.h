// Sentence embeddings: 384 unit-length floats per text, from the model
// when it can be created, else from a deterministic hash of the text.
#pragma once

#include <array>
#include <string_view>
#include <vector>

namespace morvex {

inline constexpr size_t kEmbeddingDim = 384;

// Never fails: falls back to hash_embedding when the model is unavailable.
std::vector<float> embed_text(std::string_view text);
std::vector<float> hash_embedding(std::string_view text);

// Divides by the Euclidean length (never by less than 1e-8), summing the
// squares in single precision in index order.
void normalize_embedding(std::vector<float>& v);

}  // namespace morvex

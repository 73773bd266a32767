// Sentence embeddings: 384 unit-length floats per text, from the model
// when it can be created, else from a deterministic hash of the text.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace morvex {

inline constexpr size_t kEmbeddingDim = 384;

class SentenceEmbedder;

// Never fails: falls back to hash_embedding when the model is unavailable.
std::vector<float> embed_text(std::string_view text);
std::vector<float> hash_embedding(std::string_view text);

// Divides by the Euclidean length (never by less than 1e-8), summing the
// squares in single precision in index order.
void normalize_embedding(std::vector<float>& v);

// Tests only: makes embed_text create its model with `factory` instead of
// create_sentence_embedder(), empties the model slot and forgets earlier
// failures; after a failed creation the next attempt waits `first_gap`,
// doubling each time. Must not race with embed_text.
using SentenceEmbedderFactory = std::function<Result<std::unique_ptr<SentenceEmbedder>>()>;
void set_sentence_embedder_factory_for_testing(SentenceEmbedderFactory factory,
                                              std::chrono::milliseconds first_gap = std::chrono::seconds(30));

}  // namespace morvex

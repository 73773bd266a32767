// Sentence embeddings: 384 unit-length floats per text, from the model
// when it can be created, else from a deterministic hash of the text.
#pragma once

#include <array>
#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace morvex {

inline constexpr size_t kEmbeddingDim = 384;

class SentenceEmbedder;

// Never fails: falls back to hash_embedding when the model is unavailable.
std::vector<float> embed_text(std::string_view text);

// Vectors of the two kinds are not comparable with each other.
enum class EmbeddingKind : uint8_t { kModel, kHash };
// "model" or "hash", as stored with a file's chunks.
const char* embedding_kind_text(EmbeddingKind kind);

struct Embedding {
  std::vector<float> values;
  EmbeddingKind kind = EmbeddingKind::kHash;
};
// embed_text, with the kind of vector it gave.
Embedding embed_text_with_kind(std::string_view text);

// embed_text_with_kind for each text, the model's texts in batches and at
// idle priority (for the indexer: nobody waits on it). All of one kind:
// when the model fails on any text, every vector is the hash fallback.
struct Embeddings {
  std::vector<std::vector<float>> values;
  EmbeddingKind kind = EmbeddingKind::kHash;
};
Embeddings embed_texts_with_kind(const std::vector<std::string>& texts);

// The kind embed_text gives now; may create the model (never call it
// where waiting is not allowed).
EmbeddingKind current_embedding_kind();

// Why the model could not be created, while it is not (none once it is, or
// before a first attempt).
std::optional<std::string> embedding_model_failure();

// After a failed creation, tries again once the back-off since the last
// attempt has passed, whether or not anything asks for an embedding; may
// take long (never call it where waiting is not allowed).
void retry_embedding_model_when_due();

// Called on the creating thread, without locks held, each time a model is
// created (normally once per process, possibly after failed attempts).
void add_embedding_model_listener(std::function<void()> listener);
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

#include "indexing/embedding.h"

#include "indexing/text_util.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>

#include <utf8proc.h>

#include "indexing/sentence_embedder.h"
#include "util/diagnostics.h"
#include "util/unicode.h"
#include "util/unicode_text.h"

namespace morvex {

namespace {

// The model is called without a lock: a search's query must not wait for
// the indexer's texts, which run at idle priority.
struct ModelSlot {
  std::atomic<bool> poisoned{false};  // set when a call into the model threw
  std::unique_ptr<SentenceEmbedder> model;
};

// Filled once by the first successful creation, never emptied afterwards.
// Deliberately never freed: detached threads may still embed at exit.
std::atomic<ModelSlot*> EMBED_MODEL{nullptr};

std::mutex factory_mutex;  // guards factory_override
SentenceEmbedderFactory factory_override;

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kFirstRetryGap{30000};
constexpr std::chrono::milliseconds kLongestRetryGap{15 * 60 * 1000};

// A failed creation can cost the whole download time limit, so later
// attempts are spaced out and the hash fallback answers in between.
// Held while a model is being created; callers that find it taken use the
// fallback instead of waiting.
std::mutex creation_mutex;  // guards the fields below
Clock::time_point next_attempt{};
std::chrono::milliseconds first_retry_gap = kFirstRetryGap;
std::chrono::milliseconds retry_gap = kFirstRetryGap;
bool failure_logged = false;

// Apart from creation_mutex, which a creation holds for as long as a
// download takes: a search asking why it has no model must not wait.
std::mutex failure_mutex;                 // guards last_failure
std::optional<std::string> last_failure;  // the last failed creation's text, until one succeeds

void set_last_failure(std::optional<std::string> text) {
  std::lock_guard<std::mutex> lock(failure_mutex);
  last_failure = std::move(text);
}

std::mutex listeners_mutex;  // guards listeners
std::vector<std::function<void()>> listeners;

void tell_model_loaded() {
  std::vector<std::function<void()>> copy;
  {
    std::lock_guard<std::mutex> lock(listeners_mutex);
    copy = listeners;
  }
  for (auto& listener : copy) listener();
}

Result<std::unique_ptr<SentenceEmbedder>> create_model() {
  SentenceEmbedderFactory factory;
  {
    std::lock_guard<std::mutex> lock(factory_mutex);
    factory = factory_override;
  }
  return factory ? factory() : create_sentence_embedder();
}

ModelSlot* model_slot() {
  if (ModelSlot* slot = EMBED_MODEL.load(std::memory_order_acquire)) return slot;
  std::unique_lock<std::mutex> lock(creation_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return nullptr;
  if (ModelSlot* slot = EMBED_MODEL.load(std::memory_order_acquire)) return slot;
  if (Clock::now() < next_attempt) return nullptr;
  auto created = create_model();
  if (!created) {
    set_last_failure(created.error());
    if (!failure_logged) {
      failure_logged = true;
      log_line("[embedder] ",
               "creating the embedding model failed, using the hash fallback: " + created.error());
    }
    next_attempt = Clock::now() + retry_gap;
    retry_gap = std::min(retry_gap * 2, std::max(first_retry_gap, kLongestRetryGap));
    return nullptr;
  }
  set_last_failure(std::nullopt);
  auto* slot = new ModelSlot;
  slot->model = std::move(*created);
  ModelSlot* expected = nullptr;
  if (!EMBED_MODEL.compare_exchange_strong(expected, slot, std::memory_order_acq_rel)) {
    delete slot;  // another thread stored its model first
    return expected;
  }
  lock.unlock();
  tell_model_loaded();
  return slot;
}

}  // namespace

void normalize_embedding(std::vector<float>& v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  float divisor = std::max(std::sqrt(sum), 1e-8f);
  for (float& x : v) x /= divisor;
}

std::vector<float> hash_embedding(std::string_view text) {
  std::string lowered = unicode_lowercase(text);
  std::string joined;
  for (std::string_view word : split_white_space(lowered)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  std::vector<float> v(kEmbeddingDim, 0.0f);
  size_t pos = 0;
  for (size_t i = 0; pos < joined.size(); ++i) {
    char32_t c = next_code_point(joined, pos);
    float angle = static_cast<float>(c) * (static_cast<float>(i) + 1.0f);
    v[i % kEmbeddingDim] += std::sin(angle) * 0.01f;
    v[(7 * i + 13) % kEmbeddingDim] += std::cos(angle) * 0.01f;
  }
  normalize_embedding(v);
  return v;
}

const char* embedding_kind_text(EmbeddingKind kind) { return kind == EmbeddingKind::kModel ? "model" : "hash"; }

EmbeddingKind current_embedding_kind() {
  ModelSlot* slot = model_slot();
  if (!slot) return EmbeddingKind::kHash;
  return slot->poisoned ? EmbeddingKind::kHash : EmbeddingKind::kModel;
}

std::optional<std::string> embedding_model_failure() {
  std::lock_guard<std::mutex> lock(failure_mutex);
  return last_failure;
}

void retry_embedding_model_when_due() {
  if (EMBED_MODEL.load(std::memory_order_acquire)) return;
  // Only after a failed creation: a process that never needed the model
  // does not load it.
  if (!embedding_model_failure()) return;
  {
    std::unique_lock<std::mutex> lock(creation_mutex, std::try_to_lock);
    if (!lock.owns_lock() || Clock::now() < next_attempt) return;
  }
  (void)model_slot();
}

void add_embedding_model_listener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(listeners_mutex);
  listeners.push_back(std::move(listener));
}

std::vector<float> embed_text(std::string_view text) { return embed_text_with_kind(text).values; }

Embedding embed_text_with_kind(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) {
    // Zeros score 0 against anything; the kind only says what a query
    // would be compared with.
    ModelSlot* loaded = EMBED_MODEL.load(std::memory_order_acquire);
    return {std::vector<float>(kEmbeddingDim, 0.0f), loaded ? EmbeddingKind::kModel : EmbeddingKind::kHash};
  }
  auto fallback = [&] { return Embedding{hash_embedding(trimmed), EmbeddingKind::kHash}; };

  ModelSlot* slot = model_slot();
  if (!slot) return fallback();
  if (slot->poisoned) return fallback();
  Result<std::vector<std::vector<float>>> out = make_error("");
  try {
    out = slot->model->embed({std::string(trimmed)});
  } catch (...) {
    slot->poisoned = true;
    return fallback();
  }
  if (!out || out->empty()) return fallback();

  std::vector<float> v = std::move(out->back());
  v.resize(kEmbeddingDim, 0.0f);  // cut or pad another length to 384 places
  normalize_embedding(v);
  return {std::move(v), EmbeddingKind::kModel};
}

Embeddings embed_texts_with_kind(const std::vector<std::string>& texts) {
  Embeddings out;
  out.values.resize(texts.size());
  std::vector<std::string> asked;
  std::vector<size_t> asked_at;
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string_view trimmed = trim_white_space(texts[i]);
    if (trimmed.empty()) {
      out.values[i].assign(kEmbeddingDim, 0.0f);
    } else {
      asked.emplace_back(trimmed);
      asked_at.push_back(i);
    }
  }
  auto fallback = [&] {
    out.kind = EmbeddingKind::kHash;
    for (size_t j = 0; j < asked.size(); ++j) out.values[asked_at[j]] = hash_embedding(asked[j]);
    return std::move(out);
  };
  if (asked.empty()) {
    out.kind = EMBED_MODEL.load(std::memory_order_acquire) ? EmbeddingKind::kModel : EmbeddingKind::kHash;
    return out;
  }
  ModelSlot* slot = model_slot();
  if (!slot || slot->poisoned) return fallback();
  Result<std::vector<std::vector<float>>> vectors = make_error("");
  try {
    vectors = slot->model->embed_in_background(asked);
  } catch (...) {
    slot->poisoned = true;
    return fallback();
  }
  if (!vectors || vectors->size() != asked.size()) return fallback();
  for (size_t j = 0; j < asked.size(); ++j) {
    std::vector<float>& v = (*vectors)[j];
    v.resize(kEmbeddingDim, 0.0f);
    normalize_embedding(v);
    out.values[asked_at[j]] = std::move(v);
  }
  out.kind = EmbeddingKind::kModel;
  return out;
}

void set_sentence_embedder_factory_for_testing(SentenceEmbedderFactory factory,
                                              std::chrono::milliseconds first_gap) {
  {
    std::lock_guard<std::mutex> lock(factory_mutex);
    factory_override = std::move(factory);
  }
  {
    std::lock_guard<std::mutex> lock(creation_mutex);
    next_attempt = {};
    first_retry_gap = first_gap;
    retry_gap = first_gap;
    failure_logged = false;
  }
  set_last_failure(std::nullopt);
  delete EMBED_MODEL.exchange(nullptr);
}

}  // namespace morvex

// The sentence-embedding runner behind embed_text: a model object made
// from the runner's options that embeds a list of texts.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace morvex {

class SentenceEmbedder {
 public:
  virtual ~SentenceEmbedder() = default;
  // One vector per text (the mean-pooled last hidden state, not normalised).
  // Called from several threads at once: a search's query while the
  // indexer embeds a file.
  virtual Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) = 0;
  // embed, for work nobody waits on (indexing): the real model runs it at
  // idle priority, so that it never slows the machine's other work.
  virtual Result<std::vector<std::vector<float>>> embed_in_background(const std::vector<std::string>& texts) {
    return embed(texts);
  }
};

// Environment keys of the runner: the cache folder of the model files, and
// the base address of the model hub they are fetched from when missing.
inline constexpr const char* kModelCacheEnv = "MORVEX_MODEL_CACHE";
inline constexpr const char* kModelHubEnv = "MORVEX_MODEL_HUB";
inline constexpr const char* kDefaultModelHub = "https://huggingface.co";

struct SentenceEmbedderOptions {
  // The model's files live in cache_dir / "all-MiniLM-L6-v2".
  std::filesystem::path cache_dir;
  std::string hub_url;
  // Longer texts are cut to this many tokens, [CLS] and [SEP] included.
  size_t max_tokens = 512;
  // 0: ONNX Runtime's own choice, one thread per physical core.
  int intra_op_threads = 0;
  // Texts per model run, at most; texts of similar length run together.
  size_t batch_size = 32;
  // A run holds at most this many tokens, padding included: the memory of a
  // run grows with the texts times the square of their length.
  size_t max_batch_tokens = 2048;
  // The pool threads run at idle priority and spin during a run; false:
  // they sleep between steps at normal priority (ONNX Runtime's pool with
  // spinning off, for comparisons).
  bool idle_priority_pool = true;
  std::chrono::seconds connect_timeout{30};
  // A download that receives nothing for this long is abandoned.
  std::chrono::seconds stall_timeout{60};
};

// The cache folder from MORVEX_MODEL_CACHE, else "models" in the data
// directory: an absolute path, the same whichever folder the process was
// started from. Empty when neither can be found.
std::filesystem::path default_model_cache_dir();

// The default options: cache folder and hub from the environment keys.
SentenceEmbedderOptions default_sentence_embedder_options();

// Creates all-MiniLM-L6-v2 from the runner's default options (cache folder,
// 512-token limit, CPU execution); fetches missing model files first.
Result<std::unique_ptr<SentenceEmbedder>> create_sentence_embedder();
Result<std::unique_ptr<SentenceEmbedder>> create_sentence_embedder(const SentenceEmbedderOptions& options);

}  // namespace morvex

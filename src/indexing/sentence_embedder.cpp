#include "indexing/sentence_embedder.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "db/data_dir.h"
#include "indexing/model_files.h"
#include "indexing/onnx_encoder.h"
#include "indexing/tokenizer.h"

namespace morvex {
namespace {

// One thread at idle priority that runs the jobs handed to it in turn.
// Never freed: detached threads may still embed at exit.
class IdleWorker {
 public:
  static IdleWorker& instance() {
    static IdleWorker* worker = [] {
      auto* w = new IdleWorker;
      std::thread([w] { w->loop(); }).detach();
      return w;
    }();
    return *worker;
  }

  template <typename F>
  auto run(F job) -> decltype(job()) {
    // Shared, so that it outlives the worker's call even once the waiting
    // caller has its result and returns.
    auto task = std::make_shared<std::packaged_task<decltype(job())()>>(std::move(job));
    auto result = task->get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.emplace_back([task] { (*task)(); });
    }
    wake_.notify_one();
    return result.get();  // rethrows what the job threw
  }

 private:
  void loop() {
    lower_thread_to_idle_priority();
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;  // guards jobs_
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
};

class MiniLmEmbedder final : public SentenceEmbedder {
 public:
  MiniLmEmbedder(WordPieceTokenizer tokenizer, std::unique_ptr<OnnxEncoder> encoder, size_t max_tokens,
                 size_t batch_size, size_t max_batch_tokens, bool idle_priority)
      : tokenizer_(std::move(tokenizer)),
        encoder_(std::move(encoder)),
        max_tokens_(max_tokens),
        batch_size_(std::max<size_t>(batch_size, 1)),
        max_batch_tokens_(max_batch_tokens),
        idle_priority_(idle_priority) {}

  Result<std::vector<std::vector<float>>> embed_in_background(const std::vector<std::string>& texts) override {
    // The pool spins only on idle cores; a caller of normal priority would
    // spin at its own priority while it waits for them.
    if (!idle_priority_) return embed(texts);
    return IdleWorker::instance().run([&] { return embed(texts); });
  }

  Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) override {
    std::vector<std::vector<int64_t>> rows;
    rows.reserve(texts.size());
    for (const std::string& text : texts) rows.push_back(tokenizer_.encode(text, max_tokens_));
    // Longest first, so that each run pads its rows to little more than
    // their own length.
    std::vector<size_t> order(rows.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return rows[a].size() > rows[b].size(); });

    std::vector<std::vector<float>> vectors(texts.size());
    std::vector<int64_t> ids, mask;
    for (size_t start = 0; start < order.size();) {
      const size_t width = std::max<size_t>(rows[order[start]].size(), 1);
      size_t end = start + 1;
      while (end < order.size() && end - start < batch_size_ && (end - start + 1) * width <= max_batch_tokens_) ++end;
      const size_t batch = end - start;
      // Shorter texts are padded with id 0 and masked out.
      ids.assign(batch * width, 0);
      mask.assign(batch * width, 0);
      for (size_t r = 0; r < batch; ++r) {
        const auto& row = rows[order[start + r]];
        std::copy(row.begin(), row.end(), ids.begin() + static_cast<ptrdiff_t>(r * width));
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(r * width), row.size(), 1);
      }
      auto hidden = encoder_->run(ids, mask, batch, width);
      if (!hidden) return std::move(hidden).take_error();
      const size_t dim = hidden->hidden;
      for (size_t r = 0; r < batch; ++r) {
        vectors[order[start + r]] =
            mean_pool(hidden->states.data() + r * width * dim, rows[order[start + r]].size(), dim);
      }
      start = end;
    }
    return vectors;
  }

 private:
  // Mean of the unmasked tokens' states, summed in double so that 512
  // tokens lose nothing to rounding.
  static std::vector<float> mean_pool(const float* states, size_t tokens, size_t dim) {
    std::vector<double> sum(dim, 0.0);
    for (size_t t = 0; t < tokens; ++t) {
      const float* row = states + t * dim;
      for (size_t h = 0; h < dim; ++h) sum[h] += row[h];
    }
    std::vector<float> out(dim);
    for (size_t h = 0; h < dim; ++h) out[h] = static_cast<float>(sum[h] / static_cast<double>(tokens));
    return out;
  }

  WordPieceTokenizer tokenizer_;
  std::unique_ptr<OnnxEncoder> encoder_;
  size_t max_tokens_;
  size_t batch_size_;
  size_t max_batch_tokens_;
  bool idle_priority_;
};

bool was_fetched(const ModelFiles& files, const std::filesystem::path& path) {
  return std::find(files.fetched.begin(), files.fetched.end(), path) != files.fetched.end();
}

}  // namespace

std::filesystem::path default_model_cache_dir() {
  std::error_code ec;
  if (const char* env = std::getenv(kModelCacheEnv); env != nullptr && *env != '\0') {
    auto path = std::filesystem::absolute(env, ec);
    return ec ? std::filesystem::path() : path;
  }
  // A folder relative to the working directory would differ between the
  // desktop process and an MCP server started by an AI client elsewhere.
  std::filesystem::path data = data_dir();
  if (data.empty() || !data.is_absolute()) return {};
  return data / "models";
}

SentenceEmbedderOptions default_sentence_embedder_options() {
  SentenceEmbedderOptions options;
  options.cache_dir = default_model_cache_dir();
  const char* hub = std::getenv(kModelHubEnv);
  options.hub_url = hub != nullptr && *hub != '\0' ? hub : kDefaultModelHub;
  return options;
}

Result<std::unique_ptr<SentenceEmbedder>> create_sentence_embedder() {
  return create_sentence_embedder(default_sentence_embedder_options());
}

Result<std::unique_ptr<SentenceEmbedder>> create_sentence_embedder(const SentenceEmbedderOptions& options) {
  auto files = ensure_model_files(options);
  if (!files) return std::move(files).take_error();

  // A file that this call fetched and that does not load is removed, so
  // that the next attempt downloads it again. Files found in the cache are
  // left alone.
  auto discard_if_fetched = [&](const std::filesystem::path& path) {
    std::error_code ec;
    if (was_fetched(*files, path)) std::filesystem::remove(path, ec);
  };

  auto tokenizer = WordPieceTokenizer::load(files->tokenizer);
  if (!tokenizer) {
    discard_if_fetched(files->tokenizer);
    return make_error("could not read the tokenizer: " + tokenizer.error());
  }
  auto encoder = OnnxEncoder::open(
      files->model, options.intra_op_threads,
      options.idle_priority_pool ? OnnxEncoder::PoolPriority::kIdle : OnnxEncoder::PoolPriority::kNormal);
  if (!encoder) {
    discard_if_fetched(files->model);
    return make_error("could not load the model " + files->model.string() + ": " + encoder.error());
  }
  return std::unique_ptr<SentenceEmbedder>(std::make_unique<MiniLmEmbedder>(
      std::move(tokenizer).value(), std::move(encoder).value(), options.max_tokens, options.batch_size,
      options.max_batch_tokens, options.idle_priority_pool));
}

}  // namespace morvex

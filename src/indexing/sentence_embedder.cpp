#include "indexing/sentence_embedder.h"

#include <algorithm>
#include <cstdlib>

#include "db/data_dir.h"
#include "indexing/model_files.h"
#include "indexing/onnx_encoder.h"
#include "indexing/tokenizer.h"

namespace morvex {
namespace {

class MiniLmEmbedder final : public SentenceEmbedder {
 public:
  MiniLmEmbedder(WordPieceTokenizer tokenizer, std::unique_ptr<OnnxEncoder> encoder, size_t max_tokens,
                 size_t batch_size)
      : tokenizer_(std::move(tokenizer)),
        encoder_(std::move(encoder)),
        max_tokens_(max_tokens),
        batch_size_(std::max<size_t>(batch_size, 1)) {}

  Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> vectors;
    vectors.reserve(texts.size());
    std::vector<std::vector<int64_t>> rows;
    std::vector<int64_t> ids, mask;
    for (size_t start = 0; start < texts.size(); start += batch_size_) {
      const size_t end = std::min(texts.size(), start + batch_size_);
      rows.clear();
      size_t width = 0;
      for (size_t i = start; i < end; ++i) {
        rows.push_back(tokenizer_.encode(texts[i], max_tokens_));
        width = std::max(width, rows.back().size());
      }
      // Shorter texts are padded with id 0 and masked out.
      ids.assign(rows.size() * width, 0);
      mask.assign(rows.size() * width, 0);
      for (size_t r = 0; r < rows.size(); ++r) {
        std::copy(rows[r].begin(), rows[r].end(), ids.begin() + static_cast<ptrdiff_t>(r * width));
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(r * width), rows[r].size(), 1);
      }
      auto hidden = encoder_->run(ids, mask, rows.size(), width);
      if (!hidden) return std::move(hidden).take_error();
      const size_t dim = hidden->hidden;
      for (size_t r = 0; r < rows.size(); ++r) {
        vectors.push_back(mean_pool(hidden->states.data() + r * width * dim, rows[r].size(), dim));
      }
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
  auto encoder = OnnxEncoder::open(files->model, options.intra_op_threads);
  if (!encoder) {
    discard_if_fetched(files->model);
    return make_error("could not load the model " + files->model.string() + ": " + encoder.error());
  }
  return std::unique_ptr<SentenceEmbedder>(std::make_unique<MiniLmEmbedder>(
      std::move(tokenizer).value(), std::move(encoder).value(), options.max_tokens, options.batch_size));
}

}  // namespace morvex

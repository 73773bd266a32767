// Embedding speed and memory on the real model.
//
// For one core and for all cores (each in a process of its own, since the
// model is created once per process): the time to the first vector of a
// fresh process and its resident memory then, and the throughput of
// embed_text on chunks of about 3,200 bytes, one text per call, against
// ONNX Runtime's own run time for the same token ids, measured side by
// side in the same run.
//
// usage: bench_embedding [--texts N] [--rounds N]
//   (the model comes from the cache folder: MORVEX_MODEL_CACHE or the default)

#define ORT_API_MANUAL_INIT
#include <onnxruntime_cxx_api.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "indexing/embedding.h"
#include "indexing/sentence_embedder.h"
#include "indexing/tokenizer.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::char_traits<char>::length(key));
  }
  return -1;
}

// Prose-like chunks of about 3,200 bytes (well over 512 tokens each).
std::vector<std::string> make_chunks(size_t count) {
  static const char* words[] = {
      "the", "report", "describes", "quarterly", "revenue", "growth", "across", "regions", "while", "costs",
      "remained", "stable", "and", "customers", "asked", "for", "better", "search", "in", "documents",
      "meeting", "notes", "project", "deadline", "engineering", "team", "reviewed", "architecture", "database",
      "index", "semantic", "vector", "model", "embedding", "paragraph", "summary", "contract", "invoice",
      "payment", "schedule", "delivery", "warehouse", "inventory", "forecast", "budget", "approval", "risk",
      "analysis", "market", "strategy", "of", "to", "with", "on", "a", "is", "was", "by", "from", "that"};
  std::mt19937 rng(42);
  std::uniform_int_distribution<size_t> pick(0, std::size(words) - 1);
  std::vector<std::string> chunks;
  for (size_t c = 0; c < count; ++c) {
    std::string text;
    size_t sentence = 0;
    while (text.size() < 3200) {
      std::string w = words[pick(rng)];
      if (sentence == 0) w[0] = static_cast<char>(std::toupper(w[0]));
      text += w;
      if (++sentence == 12) {
        text += ". ";
        sentence = 0;
      } else {
        text += ' ';
      }
    }
    chunks.push_back(text.substr(0, 3200));
  }
  return chunks;
}

int run_child(int threads, size_t text_count, int rounds) {
  if (threads > 0) {
    // embed_text makes its model with the runner's default options (all
    // cores); for the one-core figures it makes it with one thread.
    morvex::set_sentence_embedder_factory_for_testing([threads] {
      auto options = morvex::default_sentence_embedder_options();
      options.intra_op_threads = threads;
      return morvex::create_sentence_embedder(options);
    });
  }
  const auto start = Clock::now();
  auto first = morvex::embed_text("The first text this process embeds.");
  const double first_seconds = seconds_since(start);
  const long rss_kib = status_kib("VmRSS:");
  const long peak_kib = status_kib("VmHWM:");

  // The same token ids, and ONNX Runtime on its own with the same options.
  const auto model_dir = morvex::default_model_cache_dir() / "all-MiniLM-L6-v2";
  auto tokenizer = morvex::WordPieceTokenizer::load(model_dir / "tokenizer.json");
  if (!tokenizer) {
    std::fprintf(stderr, "bench: %s\n", tokenizer.error().c_str());
    return 1;
  }
  const auto chunks = make_chunks(text_count);
  std::vector<std::vector<int64_t>> ids;
  for (const auto& c : chunks) ids.push_back(tokenizer->encode(c, 512));

  Ort::InitApi(OrtGetApiBase()->GetApi(ORT_API_VERSION));
  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "bench");
  Ort::SessionOptions so;
  so.SetIntraOpNumThreads(threads);
  so.SetInterOpNumThreads(1);
  so.SetExecutionMode(ORT_SEQUENTIAL);
  so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  so.AddConfigEntry("session.intra_op.allow_spinning", "0");
  Ort::Session session(env, (model_dir / "model.onnx").c_str(), so);
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const char* input_names[] = {"input_ids", "attention_mask", "token_type_ids"};
  const char* output_name = "last_hidden_state";
  auto ort_run = [&](const std::vector<int64_t>& row) {
    std::vector<int64_t> mask(row.size(), 1), types(row.size(), 0);
    std::array<int64_t, 2> shape{1, static_cast<int64_t>(row.size())};
    std::array<Ort::Value, 3> inputs{
        Ort::Value::CreateTensor<int64_t>(memory, const_cast<int64_t*>(row.data()), row.size(), shape.data(), 2),
        Ort::Value::CreateTensor<int64_t>(memory, mask.data(), mask.size(), shape.data(), 2),
        Ort::Value::CreateTensor<int64_t>(memory, types.data(), types.size(), shape.data(), 2)};
    return session.Run(Ort::RunOptions{nullptr}, input_names, inputs.data(), 3, &output_name, 1);
  };

  // Warm both up, then alternate text by text so that both see the same
  // machine; each text's best time over the rounds counts, which keeps
  // bursts of other load out of the comparison.
  (void)morvex::embed_text(chunks[0]);
  (void)ort_run(ids[0]);
  std::vector<double> embed_times(chunks.size(), 1e30), ort_times(chunks.size(), 1e30);
  float checksum = 0;
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < chunks.size(); ++i) {
      auto t = Clock::now();
      checksum += morvex::embed_text(chunks[i])[0];
      embed_times[i] = std::min(embed_times[i], seconds_since(t));
      t = Clock::now();
      checksum += ort_run(ids[i])[0].GetTensorData<float>()[0];
      ort_times[i] = std::min(ort_times[i], seconds_since(t));
    }
  }
  double best_embed = 0, best_ort = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    best_embed += embed_times[i];
    best_ort += ort_times[i];
  }

  auto t = Clock::now();
  size_t token_count = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& c : chunks) token_count += tokenizer->encode(c, 512).size();
  }
  const double tokenize_seconds = seconds_since(t) / rounds;

  const double n = static_cast<double>(chunks.size());
  std::printf("threads=%s texts=%zu tokens=%zu\n", threads == 0 ? "all" : std::to_string(threads).c_str(),
              chunks.size(), ids[0].size());
  std::printf("  first embed_text of the process (model creation + one text): %.3f s, %zu values\n",
              first_seconds, first.size());
  std::printf("  resident memory after it: %.1f MB (peak %.1f MB)\n", rss_kib / 1024.0, peak_kib / 1024.0);
  std::printf("  embed_text: %.2f texts/s (%.2f ms/text)\n", n / best_embed, 1000 * best_embed / n);
  std::printf("  onnxruntime run alone: %.2f texts/s (%.2f ms/text)\n", n / best_ort, 1000 * best_ort / n);
  std::printf("  of which tokenizing: %.3f ms/text (%zu tokens in all)\n", 1000 * tokenize_seconds / n, token_count);
  std::printf("  embed_text / onnxruntime time: %.3f (overhead %.1f%%)  [checksum %.3f]\n", best_embed / best_ort,
              100 * (best_embed / best_ort - 1), checksum);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  size_t texts = 24;
  int rounds = 3;
  int child_threads = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--texts") texts = std::stoul(argv[i + 1]);
    if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
    if (a == "--child-threads") child_threads = std::stoi(argv[i + 1]);
  }
  if (child_threads >= 0) return run_child(child_threads, texts, rounds);

  std::printf("cores online: %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
  std::fflush(stdout);
  for (int threads : {1, 0}) {
    std::string t = std::to_string(threads), n = std::to_string(texts), r = std::to_string(rounds);
    char* args[] = {argv[0], const_cast<char*>("--child-threads"), t.data(), const_cast<char*>("--texts"),
                    n.data(), const_cast<char*>("--rounds"), r.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args, environ) != 0) return 1;
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}

// Embedding speed and memory on the real model.
//
// For one core and for all cores (each in a process of its own, since the
// model is created once per process): the time to the first vector of a
// fresh process and its resident memory then, and the throughput of
// embed_text on chunks of about 3,200 bytes, one text per call, against
// ONNX Runtime's own run time for the same token ids, measured side by
// side in the same run.
//
// Then the indexer's way against ONNX Runtime's defaults (its pool on all
// cores, spinning): chunks/s on the same texts, rounds alternated, and on a
// busy machine the throughput of a CPU-bound competitor (one thread per
// core, another process) beside each, against the competitor alone.
//
// usage: bench_embedding [--texts N] [--rounds N] [--busy-seconds N]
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
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "indexing/embedding.h"
#include "indexing/sentence_embedder.h"
#include "indexing/tokenizer.h"

// Passed to posix_spawn so that each child inherits this process's environment, including any
// model cache setting.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// atol skips the spaces after the key and stops at " kB", so the result is in KiB. It is -1 when
// no line starts with the key.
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
  // A fixed word list and a fixed seed (42), so every process, child or parent, builds the same
  // chunks.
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
    // Sentences are 12 words with the first word capitalised. Words are added until the text
    // passes 3,200 bytes, then it is cut to exactly 3,200, possibly mid-word, so all chunks have
    // the same length.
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

// threads 0 keeps the default factory, which uses all cores. A positive count installs a factory
// whose model uses that many intra-op threads.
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
  // This is the process's first embed_text, so the timing includes creating the model.
  const auto start = Clock::now();
  auto first = morvex::embed_text("The first text this process embeds.");
  const double first_seconds = seconds_since(start);
  // Read straight after the first vector: current resident memory and its peak so far, in KiB.
  const long rss_kib = status_kib("VmRSS:");
  const long peak_kib = status_kib("VmHWM:");

  // The same token ids, and ONNX Runtime on its own with the same options.
  const auto model_dir = morvex::default_model_cache_dir() / "all-MiniLM-L6-v2";
  // Loaded from the same cache folder as the model. encode caps each text at 512 ids.
  auto tokenizer = morvex::WordPieceTokenizer::load(model_dir / "tokenizer.json");
  if (!tokenizer) {
    std::fprintf(stderr, "bench: %s\n", tokenizer.error().c_str());
    return 1;
  }
  const auto chunks = make_chunks(text_count);
  std::vector<std::vector<int64_t>> ids;
  for (const auto& c : chunks) ids.push_back(tokenizer->encode(c, 512));

  // ORT_API_MANUAL_INIT requires this call before any Ort object is created.
  Ort::InitApi(OrtGetApiBase()->GetApi(ORT_API_VERSION));
  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "bench");
  Ort::SessionOptions so;
  // For one thread it matches run_child's embedder; 0 lets ONNX Runtime pick its own count, the
  // "all" case. One inter-op thread, sequential execution and spinning turned off complete the
  // configuration.
  so.SetIntraOpNumThreads(threads);
  so.SetInterOpNumThreads(1);
  so.SetExecutionMode(ORT_SEQUENTIAL);
  so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  so.AddConfigEntry("session.intra_op.allow_spinning", "0");
  Ort::Session session(env, (model_dir / "model.onnx").c_str(), so);
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const char* input_names[] = {"input_ids", "attention_mask", "token_type_ids"};
  const char* output_name = "last_hidden_state";
  // Runs a batch of one row of shape 1 × length, with an all-ones mask and all-zero token types.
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
  // Start at 1e30 so that the first measured time always becomes the minimum.
  std::vector<double> embed_times(chunks.size(), 1e30), ort_times(chunks.size(), 1e30);
  // Adds the first value of every output, so the results are used and printed.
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
  // The sum of each text's best time over the rounds, for each side.
  double best_embed = 0, best_ort = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    best_embed += embed_times[i];
    best_ort += ort_times[i];
  }

  // Tokenizing is timed on its own and averaged per round; it is divided by the number of texts
  // when printed.
  auto t = Clock::now();
  size_t token_count = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& c : chunks) token_count += tokenizer->encode(c, 512).size();
  }
  const double tokenize_seconds = seconds_since(t) / rounds;

  const double n = static_cast<double>(chunks.size());
  // The token figure shown is the first text's id count.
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

// Keeps the first three fields. For "0.52 0.48 0.40 1/345 6789" the spaces are found at 4, 9 and
// 14, giving "0.52 0.48 0.40".
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line.substr(0, line.find(' ', line.find(' ', line.find(' ') + 1) + 1));
}

// The competitor: one thread per core doing arithmetic for `seconds`;
// prints its units of work per second.
int run_burn(double seconds) {
  // At least one thread, even if hardware_concurrency reports 0.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      long n = 0;
      // volatile keeps each 100,000-step multiply-add loop from being optimised away. One pass of
      // that loop is one unit of work.
      volatile double x = i;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 100000; ++k) x = x * 1.0000001 + 0.5;
        ++n;
      }
      total += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // The rate divides by the requested seconds, not by the measured time.
  stop = true;
  for (auto& t : pool) t.join();
  std::printf("%.3f\n", static_cast<double>(total.load()) / seconds);
  return 0;
}

// Starts the competitor in its own process; the returned function waits
// for it and gives its units/s.
std::function<double()> start_burn(const char* self, double seconds) {
  // If the pipe cannot be made, the returned function gives -1.
  int fds[2];
  if (pipe(fds) != 0) return [] { return -1.0; };
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the pipe's write end, and the child does not keep the read end.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string secs = std::to_string(seconds);
  char* args[] = {const_cast<char*>(self), const_cast<char*>("--burn"), secs.data(), nullptr};
  pid_t pid = 0;
  // Re-runs this same program with "--burn seconds".
  posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so that reading hits end-of-file once the child exits.
  close(fds[1]);
  // Reads the child's output to end-of-file, reaps the child, and parses the units/s. It closes
  // the pipe, so it is meant to be called once.
  return [pid, fd = fds[0]] {
    std::string out;
    char buf[64];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    return std::atof(out.c_str());
  };
}

// For an even count this takes the upper middle value: four values give index 2, two give the
// larger.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int run_compare(const char* self, size_t text_count, int rounds, double busy_seconds) {
  const auto model_dir = morvex::default_model_cache_dir() / "all-MiniLM-L6-v2";
  auto tokenizer = morvex::WordPieceTokenizer::load(model_dir / "tokenizer.json");
  auto ours = morvex::create_sentence_embedder();
  // "old" is the default options with the idle-priority pool turned off; "ours" uses the defaults
  // unchanged.
  auto old_options = morvex::default_sentence_embedder_options();
  old_options.idle_priority_pool = false;
  auto old = morvex::create_sentence_embedder(old_options);
  if (!tokenizer || !ours || !old) {
    std::fprintf(stderr, "bench: the model does not load\n");
    return 1;
  }
  const auto chunks = make_chunks(text_count);
  std::vector<std::vector<int64_t>> ids;
  for (const auto& c : chunks) ids.push_back(tokenizer->encode(c, 512));

  Ort::InitApi(OrtGetApiBase()->GetApi(ORT_API_VERSION));
  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "bench");
  Ort::SessionOptions defaults;  // ONNX Runtime's own choices throughout
  Ort::Session session(env, (model_dir / "model.onnx").c_str(), defaults);
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const char* input_names[] = {"input_ids", "attention_mask", "token_type_ids"};
  const char* output_name = "last_hidden_state";
  // Batches `count` texts, padded with zeros to the longest. With lengths 512 and 300 the width is
  // 512, and the second row's mask has 300 ones then 212 zeros.
  auto ort_run = [&](size_t first, size_t count) {
    size_t width = 0;
    for (size_t i = first; i < first + count; ++i) width = std::max(width, ids[i].size());
    std::vector<int64_t> flat(count * width, 0), mask(count * width, 0), types(count * width, 0);
    for (size_t i = first; i < first + count; ++i) {
      std::copy(ids[i].begin(), ids[i].end(), flat.begin() + static_cast<ptrdiff_t>((i - first) * width));
      std::fill_n(mask.begin() + static_cast<ptrdiff_t>((i - first) * width), ids[i].size(), 1);
    }
    std::array<int64_t, 2> shape{static_cast<int64_t>(count), static_cast<int64_t>(width)};
    std::array<Ort::Value, 3> inputs{
        Ort::Value::CreateTensor<int64_t>(memory, flat.data(), flat.size(), shape.data(), 2),
        Ort::Value::CreateTensor<int64_t>(memory, mask.data(), mask.size(), shape.data(), 2),
        Ort::Value::CreateTensor<int64_t>(memory, types.data(), types.size(), shape.data(), 2)};
    (void)session.Run(Ort::RunOptions{nullptr}, input_names, inputs.data(), 3, &output_name, 1);
  };

  // Each way embeds every chunk once; the indexer hands a file's chunks
  // over together, here 16 at a time.
  const size_t n = chunks.size();
  // The order matters below: ways[0] is ONNX Runtime one text per run, ways[2] is ours, and
  // ways[3] is the old one-per-call way.
  std::vector<std::pair<std::string, std::function<void()>>> ways = {
      {"onnxruntime defaults, one text per run", [&] { for (size_t i = 0; i < n; ++i) ort_run(i, 1); }},
      {"onnxruntime defaults, 16 texts per run",
       [&] { for (size_t i = 0; i < n; i += 16) ort_run(i, std::min<size_t>(16, n - i)); }},
      {"ours, the indexer's way (16 texts per call)",
       [&] {
         for (size_t i = 0; i < n; i += 16) {
           // Up to 16 chunks per call; the last call takes the rest. With 24 chunks that is 16,
           // then 8.
           std::vector<std::string> part(chunks.begin() + i, chunks.begin() + std::min(n, i + 16));
           (void)(*ours)->embed_in_background(part);
         }
       }},
      {"before: no spinning, one text per call", [&] { for (const auto& c : chunks) (void)(*old)->embed({c}); }},
  };
  for (auto& w : ways) w.second();  // warm up

  std::printf("\nchunks/s, %zu chunks of 512 tokens, %d rounds alternated (load average before: %s)\n", n, rounds,
              load_average().c_str());
  std::map<std::string, std::vector<double>> rate;
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < ways.size(); ++k) {
      // Round r starts at way r mod 4, so each way takes each place in turn. The second round, for
      // example, runs 1, 2, 3, 0.
      auto& w = ways[(k + static_cast<size_t>(r)) % ways.size()];
      auto t = Clock::now();
      w.second();
      rate[w.first].push_back(static_cast<double>(n) / seconds_since(t));
    }
  }
  for (auto& w : ways) {
    auto& v = rate[w.first];
    std::printf("  %-46s best %6.2f  median %6.2f\n", w.first.c_str(), *std::max_element(v.begin(), v.end()),
                median(v));
  }
  // Per round, ours against the default run beside it.
  std::vector<double> ratios;
  // Each ratio pairs ours with the one-per-run default from the same round, so both saw the same
  // machine.
  for (int r = 0; r < rounds; ++r) ratios.push_back(rate[ways[2].first][r] / rate[ways[0].first][r]);
  std::printf("  ours / onnxruntime defaults (one per run): median of the rounds %.3f, best against best %.3f\n",
              median(ratios),
              *std::max_element(rate[ways[2].first].begin(), rate[ways[2].first].end()) /
                  *std::max_element(rate[ways[0].first].begin(), rate[ways[0].first].end()));
  std::printf("  (load average after: %s)\n", load_average().c_str());

  // A zero or negative --busy-seconds skips the busy-machine part.
  if (busy_seconds <= 0) return 0;
  // A busy machine: the competitor takes every core; each way runs beside
  // it for the same time.
  std::printf("\nbusy machine: a competitor with one thread per core, %.0f s beside each, rounds alternated\n",
              busy_seconds);
  // The first entry has no function: in that slot only the competitor runs, giving its speed
  // alone.
  std::vector<std::pair<std::string, std::function<void()>>> busy_ways = {{"nothing (competitor alone)", nullptr},
                                                                          ways[0], ways[3], ways[2]};
  std::map<std::string, std::vector<double>> competitor, embedded;
  // Always two rounds, the second in reverse order.
  for (int r = 0; r < 2; ++r) {
    for (size_t k = 0; k < busy_ways.size(); ++k) {
      auto& w = busy_ways[r % 2 ? busy_ways.size() - 1 - k : k];
      const std::string load = load_average();
      // The competitor starts before the clock. A way repeats whole passes until the time is up,
      // so it can overrun; its rate uses the elapsed time.
      auto wait = start_burn(self, busy_seconds);
      auto t = Clock::now();
      size_t done = 0;
      if (w.second) {
        while (seconds_since(t) < busy_seconds) {
          w.second();
          done += n;
        }
      }
      const double elapsed = seconds_since(t);
      // Blocks until the competitor finishes and reports its rate.
      competitor[w.first].push_back(wait());
      embedded[w.first].push_back(static_cast<double>(done) / elapsed);
      std::printf("  round %d %-46s competitor %10.1f units/s, chunks/s %6.2f (load %s)\n", r + 1, w.first.c_str(),
                  competitor[w.first].back(), embedded[w.first].back(), load.c_str());
      std::fflush(stdout);
    }
  }
  // The median of two rounds is the larger value. Each way's competitor median is divided by this
  // figure.
  const double alone = median(competitor[busy_ways[0].first]);
  for (size_t k = 1; k < busy_ways.size(); ++k) {
    auto& name = busy_ways[k].first;
    std::printf("  competitor beside %-46s %.3f of its speed alone\n", name.c_str(), median(competitor[name]) / alone);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  size_t texts = 24;
  int rounds = 3;
  int child_threads = -1;
  double busy_seconds = 10;
  bool compare_only = false;
  // Arguments are read in flag-value pairs, so a flag at the end with no value is ignored. --burn
  // returns at once.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--texts") texts = std::stoul(argv[i + 1]);
    if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
    if (a == "--child-threads") child_threads = std::stoi(argv[i + 1]);
    if (a == "--busy-seconds") busy_seconds = std::stod(argv[i + 1]);
    if (a == "--burn") return run_burn(std::stod(argv[i + 1]));
    if (a == "--compare-only") compare_only = std::string(argv[i + 1]) == "1";
  }
  // The child mode and the compare-only mode are run by this same program when it spawns itself.
  if (child_threads >= 0) return run_child(child_threads, texts, rounds);
  if (compare_only) return run_compare(argv[0], texts, rounds, busy_seconds);

  std::printf("cores online: %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
  std::fflush(stdout);
  // One core first, then all cores (0). Stdout is flushed before each spawn so that the parent's
  // buffered text is not repeated or mixed with the child's output.
  for (int threads : {1, 0}) {
    std::string t = std::to_string(threads), n = std::to_string(texts), r = std::to_string(rounds);
    char* args[] = {argv[0], const_cast<char*>("--child-threads"), t.data(), const_cast<char*>("--texts"),
                    n.data(), const_cast<char*>("--rounds"), r.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args, environ) != 0) return 1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that crashes or exits non-zero makes the whole run exit with 1.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  std::fflush(stdout);
  // After both children, the comparison runs in this process.
  return run_compare(argv[0], texts, rounds, busy_seconds);
}

// A log that keeps growing, with the real model: a file of about 570 KB,
// one entry appended every 100 ms for a minute while the watcher and the
// indexer run. Counts the chunks embedded against the chunks that are new
// (budget: at most twice as many), the passes over the file, and the CPU
// time of the process, beside what embedding the whole file at every pass
// would have cost.
//
//   bench_appended_log [seconds] [--hash]
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "bench_util.h"
#include "hash_model.h"
#include "db/files.h"
#include "db/search.h"
#include "indexing/chunker.h"
#include "indexing/embedding.h"
#include "indexing/extract_worker.h"
#include "indexing/indexer.h"
#include "indexing/sentence_embedder.h"
#include "indexing/watcher.h"

using namespace morvex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Read by main while the indexer may add to it from its own thread. It is reset to zero just
// before the appends, so the final figure counts only the texts embedded for the appended entries.
std::atomic<size_t> texts_embedded{0};

// The runner in use, counting the texts it is given.
class Counting : public SentenceEmbedder {
 public:
  // Takes ownership of the wrapped embedder, which does the real work on both paths.
  explicit Counting(std::unique_ptr<SentenceEmbedder> inner) : inner_(std::move(inner)) {}
  // The count grows before forwarding, so texts in a call that fails still count against the
  // budget.
  Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) override {
    texts_embedded += texts.size();
    return inner_->embed(texts);
  }
  Result<std::vector<std::vector<float>>> embed_in_background(const std::vector<std::string>& texts) override {
    texts_embedded += texts.size();
    return inner_->embed_in_background(texts);
  }

 private:
  std::unique_ptr<SentenceEmbedder> inner_;
};

// One log entry: a short paragraph of its own.
std::string entry(size_t i) {
  // Fields are derived from i. For i = 1234 the minute is 10 + 2 = 12, the second is 10 + 123 % 50
  // = 33, the worker is 1234 % 7 = 2, the time is 3 + 34 = 37 ms, and the cache is a hit because
  // 1234 % 3 = 1. The unique "marker1234" word lets a keyword search tell whether this exact entry
  // has been indexed.
  return "2024-05-01T10:" + std::to_string(10 + i / 600 % 50) + ":" + std::to_string(10 + i / 10 % 50) +
         " INFO worker " + std::to_string(i % 7) + " served request " + std::to_string(i) +
         " for the reports page in " + std::to_string(3 + i % 40) + " ms, cache " + (i % 3 ? "hit" : "miss") +
         ", marker" + std::to_string(i) + "\n\n";
}

// The set of distinct chunk texts that chunk_text makes of the whole text. Identical chunks
// collapse into one, so the new-chunk count below is a set difference, not a positional one.
std::set<std::string> contents(const std::string& text) {
  std::set<std::string> out;
  for (const Chunk& c : chunk_text(text)) out.insert(c.content);
  return out;
}

// Prints an empty value if /proc/loadavg cannot be read.
void print_load() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  std::printf("load average: %s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  bool hash = false;
  // Any argument other than --hash is taken as the duration through atof. A non-number gives 0
  // seconds, so the append loop never runs.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hash") == 0) hash = true;
    else seconds = std::atof(argv[i]);
  }
  // Installed before the indexer exists, so every embedder the program creates is wrapped in
  // Counting. A creation error is passed through unchanged.
  set_sentence_embedder_factory_for_testing([hash]() -> Result<std::unique_ptr<SentenceEmbedder>> {
    auto inner = hash ? bench::make_hash_model() : create_sentence_embedder();
    if (!inner) return std::move(inner).take_error();
    return std::unique_ptr<SentenceEmbedder>(new Counting(std::move(inner).value()));
  });
  // With --hash the model is not needed, so the check is skipped.
  if (!hash && current_embedding_kind() != EmbeddingKind::kModel) {
    std::fprintf(stderr, "the model could not be created (MORVEX_MODEL_CACHE?)\n");
    return 1;
  }
  set_extract_helper_executable(MORVEX_EXECUTABLE);
  print_load();

  bench::ScratchDir scratch;
  const fs::path vault = scratch.path() / "vault";
  fs::create_directories(vault);
  const fs::path log = vault / "app.log";
  std::string text;
  // Entries are added until the text reaches 570 × 1024 = 583,680 bytes. The text always mirrors
  // the file, so chunks can be computed without reading the file back.
  size_t next = 0;
  while (text.size() < 570 * 1024) text += entry(next++);
  { std::ofstream(log, std::ios::binary) << text; }

  // The index database sits beside the vault, not inside it, so the watcher never sees its writes.
  DbPtr db = *open_db(scratch.path() / "index.db");
  IndexerPtr indexer = new_indexer(db);
  spawn_indexer_thread(indexer);
  // Polls every 20 ms until the indexer is idle and has finished (indexed or failed) at least
  // `done` files. wait_idle(0) only waits for idleness.
  auto wait_idle = [&](uint64_t done) {
    for (;;) {
      auto s = get_indexer_status(*indexer);
      if (s.idle && s.indexed_count + s.error_count >= done) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  auto t = Clock::now();
  enqueue_path(*indexer, log);
  wait_idle(1);
  // Computed locally with the same chunker, not read from the database.
  const size_t first_chunks = contents(text).size();
  std::printf("first indexing: %zu chunks of %zu bytes in %.1f s (%zu texts embedded)\n", first_chunks, text.size(),
              bench::seconds_since(t), texts_embedded.load());

  // Started only after the first indexing, so the watcher sees only the appends. The 200 ms pause
  // leaves it time to start before the first write.
  auto watcher = spawn_vault_watcher(vault, indexer);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The baseline for the appends: the chunk set as first indexed, a zeroed embed count, and the
  // process's CPU time so far.
  const auto before = contents(text);
  texts_embedded = 0;
  const double cpu0 = bench::cpu_seconds_self();
  const auto start = Clock::now();
  size_t appended = 0;
  // One entry roughly every 100 ms plus the write time, so a 60 s run appends somewhat fewer than
  // 600 entries.
  while (bench::seconds_since(start) < seconds) {
    std::string e = entry(next++);
    // The stream is closed at the end of the statement, so each entry is on disk before the sleep.
    std::ofstream(log, std::ios::app | std::ios::binary) << e;
    text += e;
    ++appended;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The last entry's marker appearing in the keyword index shows the final content was indexed.
  // The wait_idle(0) that follows lets any pass still running finish.
  const std::string last = "marker" + std::to_string(next - 1);
  for (;;) {
    auto hits = keyword_search(*db, last, 1);
    if (hits && !hits->empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  wait_idle(0);
  // Measured from the first append, so it includes the whole append period.
  const double wall = bench::seconds_since(start);
  const double cpu = bench::cpu_seconds_self() - cpu0;
  // The watcher stops before the indexer thread, so nothing is handed to the indexer after its
  // thread is gone.
  watcher->stop();
  stop_indexer_thread(*indexer);

  // "Fresh" chunks are those in the final text that were absent before. A chunk at the old end of
  // the file can count as new if appending changed it.
  const auto after = contents(text);
  size_t fresh = 0;
  for (const auto& c : after) fresh += before.count(c) == 0;
  // The initial indexing is one of the indexed files, so it is subtracted to leave the passes made
  // during appending.
  const uint64_t passes = get_indexer_status(*indexer).indexed_count - 1;
  std::printf("%s, %zu entries appended over %.0f s (final content indexed %.1f s after the start)\n",
              hash ? "hash vectors" : "the model", appended, seconds, wall);
  // A pass every 2 s over 60 s would be 30 passes.
  std::printf("passes over the file: %llu (a fixed 2 s delay: about %.0f)\n",
              static_cast<unsigned long long>(passes), seconds / 2);
  // The ratio is reported as 0 when nothing is new, to avoid dividing by zero.
  std::printf("chunks new: %zu, chunks embedded: %zu, ratio %.2f (budget: 2.00)\n", fresh, texts_embedded.load(),
              fresh ? static_cast<double>(texts_embedded.load()) / static_cast<double>(fresh) : 0.0);
  // An estimate: every pass times the final number of distinct chunks.
  std::printf("embedding the whole file at each pass would have embedded about %zu chunks\n",
              static_cast<size_t>(passes) * after.size());
  // cpu / wall is the share of one core. For example, 3 s of CPU over 60 s is 0.050.
  std::printf("CPU of the process: %.2f s over %.1f s (%.3f of a core)\n", cpu, wall, cpu / wall);
  print_load();
  stop_extract_helper();
  // Exit 0 within budget, for example at most 600 embedded texts for 300 new chunks, and 2 over
  // it. Exit 1 is kept for a model that cannot be created.
  return texts_embedded.load() <= 2 * fresh ? 0 : 2;
}

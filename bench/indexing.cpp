// End-to-end indexing of the benchmark vault (bench/make_bench_vault.sh):
// files/s and MB/s of a first indexing, the share of the work outside the
// embedding (against embedding the same chunks alone, in the same run),
// the per-chunk cost of the last tenth of the files against the first
// tenth, a second start over the unchanged vault against the first
// indexing, and peak resident memory.
//
//   bench_indexing [vault] [every]
//
// With `every` > 1 only every such file of the walk is indexed (a sample for
// slow machines; the figures say so).
#include <cstdio>
#include <fstream>
#include <unordered_map>
#include <thread>

#include "bench_util.h"
#include "db/files.h"
#include "indexing/chunker.h"
#include "indexing/embedding.h"
#include "indexing/extract.h"
#include "indexing/extract_worker.h"
#include "indexing/indexer.h"

using namespace morvex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  fs::path vault = bench::vault_arg(argc, argv);
  size_t every = argc > 2 ? static_cast<size_t>(std::max(1, std::atoi(argv[2]))) : 1;
  set_extract_helper_executable(MORVEX_EXECUTABLE);
  bench::ScratchDir scratch;
  auto opened = open_db(scratch.path() / "morvex.db");
  if (!opened) {
    std::fprintf(stderr, "open_db: %s\n", opened.error().c_str());
    return 1;
  }
  DbPtr db = *opened;
  bool real_model = embed_text("probe sentence") != hash_embedding("probe sentence");
  std::printf("embedding: %s\n", real_model ? "all-MiniLM-L6-v2 model" : "HASH FALLBACK (no model available)");

  // The walk's paths, in the walk's order.
  IndexerPtr indexer = new_indexer(db);
  walk_dir(*indexer, vault);
  std::vector<fs::path> paths;
  size_t walked = 0;
  {
    std::lock_guard<std::mutex> lock(indexer->queue->mutex);
    for (auto& q : indexer->queue->paths)
      if (walked++ % every == 0) paths.push_back(q.path);
    indexer->queue->paths.clear();
  }
  size_t n = paths.size();
  uintmax_t bytes = 0;
  for (auto& p : paths) bytes += fs::file_size(p);

  // First indexing: the indexer's own pipeline, file by file. Right after
  // each file, the baseline: the same file's chunks embedded alone, so both
  // see the same machine load.
  std::vector<double> file_seconds(n), file_embed_seconds(n);
  std::vector<int64_t> file_chunks(n);
  size_t failed = 0;
  double first = 0, embed_only = 0, extract_chunk = 0;
  size_t embedded = 0;
  for (size_t i = 0; i < n; ++i) {
    auto t = Clock::now();
    if (!index_file(*indexer, paths[i])) ++failed;
    file_seconds[i] = bench::seconds_since(t);
    first += file_seconds[i];

    t = Clock::now();
    auto text = extract_text(paths[i]);
    std::vector<std::string> texts;
    if (text) texts = chunk_contents(chunk_text(*text));
    extract_chunk += bench::seconds_since(t);
    t = Clock::now();
    for (auto& c : texts) (void)embed_text(c);
    file_embed_seconds[i] = bench::seconds_since(t);
    embed_only += file_embed_seconds[i];
    embedded += texts.size();
    if (n >= 10 && (i + 1) % (n / 10) == 0) std::fprintf(stderr, "indexed %zu of %zu files\n", i + 1, n);
  }
  auto rows = list_file_rows(*db);
  int64_t chunks = 0;
  {
    std::unordered_map<std::string, int64_t> by_path;
    for (auto& r : *rows) by_path[r.path] = r.chunk_count;
    for (size_t i = 0; i < n; ++i) file_chunks[i] = by_path[paths[i].string()];
    for (auto c : file_chunks) chunks += c;
  }
  std::printf("vault: %zu of %zu files (every %zu), %.1f MB, %zu failed, %lld chunks\n", n, walked, every,
              bytes / 1e6, failed, static_cast<long long>(chunks));
  std::printf("first indexing: %.1f s, %.1f files/s, %.2f MB/s, %.0f chunks/s\n", first, n / first,
              bytes / 1e6 / first, chunks / first);

  // Per chunk, in total and without the embedding (which depends on each
  // text's length, not on the growing database).
  auto tenth_cost = [&](size_t from, size_t to, bool outside) {
    double s = 0;
    int64_t c = 0;
    for (size_t i = from; i < to; ++i)
      s += file_seconds[i] - (outside ? file_embed_seconds[i] : 0.0), c += file_chunks[i];
    return c ? s / static_cast<double>(c) : 0.0;
  };
  for (bool outside : {false, true}) {
    double a = tenth_cost(0, n / 10, outside), b = tenth_cost(n - n / 10, n, outside);
    std::printf("per chunk%s: first tenth %.2f ms, last tenth %.2f ms, ratio %.2f (target <= 1.00)\n",
                outside ? " outside the embedding" : "", a * 1e3, b * 1e3, b / a);
  }
  std::printf("embedding alone: %.1f s for %zu chunks; extraction + chunking alone: %.1f s\n", embed_only,
              embedded, extract_chunk);
  std::printf("outside the embedding: %.1f%% of the first indexing (target <= 15%%)\n",
              100.0 * (first - embed_only) / first);

  // Second start over the unchanged vault: the start-up walk and the queue.
  IndexerPtr again = new_indexer(db);
  spawn_indexer_thread(again);
  auto ts = Clock::now();
  if (every == 1) {
    walk_dir(*again, vault, IndexMode::kSkipUnchanged);
  } else {
    // The sample stands in for the walk.
    for (auto& p : paths) {
      std::lock_guard<std::mutex> lock(again->queue->mutex);
      again->queue->paths.push_back(QueuedPath{p, IndexMode::kSkipUnchanged});
      again->queue->wake.notify_one();
    }
  }
  for (;;) {
    auto s = get_indexer_status(*again);
    if (s.idle && s.indexed_count + s.error_count >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  double second = bench::seconds_since(ts);
  stop_indexer_thread(*again);
  std::printf("second start: %.2f s = %.2f%% of the first indexing (target <= 2%%)\n", second,
              100.0 * second / first);

  // The helper's own high-water mark (its rusage would count the moment
  // before exec, when it still shared this process's pages).
  double helper_mb = 0;
  if (int pid = extract_helper_pid(); pid > 0) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) helper_mb = std::atof(line.c_str() + 6) / 1024.0;
  }
  stop_extract_helper();
  std::printf("peak resident memory: %.0f MB (indexer process), %.0f MB (extraction helper); target <= 400 MB\n",
              bench::peak_rss_mb(RUSAGE_SELF), helper_mb);
  return 0;
}

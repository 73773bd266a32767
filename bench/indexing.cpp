// End-to-end indexing of the benchmark vault (bench/make_bench_vault.sh):
// files/s and MB/s of a first indexing, the time of each stage of the
// indexer's own pipeline (timers around each stage, so the share outside
// the embedding is measured, not taken as the difference of two totals),
// the per-chunk cost of the last tenth of the files against the first
// tenth, a second start over the unchanged vault against the first
// indexing, peak resident memory, and Recoll's indexer (recollindex, all
// its threads) on the same files, run before and after ours.
//
//   bench_indexing [vault] [every] [--hash] [--keep-db FILE]
//
// --keep-db copies the database there at the end (bench_semantic_search
// --db measures the search on its vectors).
// With `every` > 1 only every such file of the walk is indexed (a sample for
// slow machines; the figures say so, and Recoll is left out). --hash serves
// the hash vectors through the model's place, for the pipeline's cost
// without the model.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>

#include <sqlite3.h>
#include <cstring>
#include <fstream>
#include <unordered_map>
#include <thread>

#include "bench_util.h"
#include "hash_model.h"
#include "db/files.h"
#include "indexing/chunker.h"
#include "indexing/embedding.h"
#include "indexing/extract.h"
#include "indexing/extract_worker.h"
#include "indexing/indexer.h"
#include "indexing/sentence_embedder.h"

extern char** environ;

using namespace morvex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Recoll's indexer over the vault into a fresh configuration folder; its
// wall seconds, or a negative number when it is not installed or failed.
double run_recoll(const fs::path& vault, const fs::path& scratch) {
  fs::path conf = scratch / "recoll-conf";
  fs::remove_all(conf);
  fs::create_directories(conf);
  std::ofstream(conf / "recoll.conf") << "topdirs = " << vault.string() << "\nloglevel = 1\n";
  std::string prog = "recollindex", c = "-c", dir = conf.string(), z = "-z";
  char* argv[] = {prog.data(), c.data(), dir.data(), z.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto t = Clock::now();
  pid_t pid;
  int rc = posix_spawnp(&pid, "recollindex", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double s = bench::seconds_since(t);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool hash = false;
  std::string keep_db;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hash") == 0)
      hash = true;
    else if (std::strcmp(argv[i], "--keep-db") == 0 && i + 1 < argc)
      keep_db = argv[++i];
    else
      args.push_back(argv[i]);
  }
  argc = static_cast<int>(args.size());
  argv = args.data();
  fs::path vault = bench::vault_arg(argc, argv);
  size_t every = argc > 2 ? static_cast<size_t>(std::max(1, std::atoi(argv[2]))) : 1;
  if (hash)
    set_sentence_embedder_factory_for_testing(
        bench::make_hash_model);
  set_extract_helper_executable(MORVEX_EXECUTABLE);
  bench::ScratchDir scratch;
  auto opened = open_db(scratch.path() / "morvex.db");
  if (!opened) {
    std::fprintf(stderr, "open_db: %s\n", opened.error().c_str());
    return 1;
  }
  DbPtr db = *opened;
  bool real_model = embed_text("probe sentence") != hash_embedding("probe sentence");
  std::printf("embedding: %s\n", real_model ? "all-MiniLM-L6-v2 model"
                                  : hash      ? "hash vectors in the model's place (--hash)"
                                              : "HASH FALLBACK (no model available)");
  std::printf("%u cores, load average %.1f at the start\n", std::thread::hardware_concurrency(), load_average());

  // The walk's paths, in the walk's order.
  IndexerPtr indexer = new_indexer(db);
  walk_dir(*indexer, vault);
  std::vector<fs::path> paths;
  size_t walked = 0;
  {
    std::lock_guard<std::mutex> lock(indexer->queue->mutex);
    for (auto& q : indexer->queue->paths)
      if (!q.prune && walked++ % every == 0) paths.push_back(q.path);
    indexer->queue->paths.clear();
    indexer->queue->task_count = 0;
  }
  size_t n = paths.size();
  uintmax_t bytes = 0;
  for (auto& p : paths) bytes += fs::file_size(p);

  const bool recoll = every == 1;
  double recoll_before = recoll ? run_recoll(vault, scratch.path()) : -1;

  // First indexing: the indexer's own pipeline, file by file, with its
  // stage clocks running.
  IndexStageSeconds stages;
  indexer->stage_seconds = &stages;
  std::vector<double> file_seconds(n), file_embed_seconds(n);
  std::vector<int64_t> file_chunks(n);
  size_t failed = 0;
  double first = 0;
  for (size_t i = 0; i < n; ++i) {
    const double embed_before = stages.embed;
    auto t = Clock::now();
    if (!index_file(*indexer, paths[i])) ++failed;
    file_seconds[i] = bench::seconds_since(t);
    file_embed_seconds[i] = stages.embed - embed_before;
    first += file_seconds[i];
    if (n >= 10 && (i + 1) % (n / 10) == 0) std::fprintf(stderr, "indexed %zu of %zu files\n", i + 1, n);
  }
  indexer->stage_seconds = nullptr;
  double recoll_after = recoll ? run_recoll(vault, scratch.path()) : -1;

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
  const double staged = stages.lookup + stages.extract + stages.chunk + stages.embed + stages.store;
  std::printf("stages: row lookup and write %.2f s, extraction %.2f s, chunking %.2f s, embedding %.2f s, "
              "store %.2f s; outside the stages %.2f s\n",
              stages.lookup, stages.extract, stages.chunk, stages.embed, stages.store, first - staged);
  std::printf("outside the embedding: %.1f s = %.1f%% of the first indexing (target <= 15%% with the model)\n",
              first - stages.embed, 100.0 * (first - stages.embed) / first);
  if (recoll_before > 0 && recoll_after > 0) {
    const double best = std::min(recoll_before, recoll_after);
    std::printf("Recoll (recollindex -z, its own threads) on the same vault: %.1f s before ours, %.1f s after\n",
                recoll_before, recoll_after);
    std::printf("ours / Recoll: %.2f against its faster run, %.2f against the mean (target <= 1.25 with --hash)\n",
                first / best, first / ((recoll_before + recoll_after) / 2));
  } else if (recoll) {
    std::printf("Recoll: not available (run bench/setup_baselines.sh)\n");
  }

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
  std::printf("peak resident memory: %.0f MB (this process: the indexer, its model and its database handle, "
              "nothing else), %.0f MB (extraction helper); target <= 400 MB\n",
              bench::peak_rss_mb(RUSAGE_SELF), helper_mb);
  std::printf("load average %.1f at the end\n", load_average());
  if (!keep_db.empty()) {
    std::error_code ec;
    fs::remove(keep_db, ec);
    auto kept = db->with_connection<void>([&](sqlite3* conn) -> Status {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(conn, "VACUUM INTO ?1", -1, &stmt, nullptr) != SQLITE_OK)
        return make_error(sqlite3_errmsg(conn));
      sqlite3_bind_text(stmt, 1, keep_db.c_str(), -1, SQLITE_TRANSIENT);
      const int rc = sqlite3_step(stmt);
      sqlite3_finalize(stmt);
      if (rc != SQLITE_DONE) return make_error(sqlite3_errmsg(conn));
      return {};
    });
    if (!kept) {
      std::fprintf(stderr, "--keep-db: %s\n", kept.error().c_str());
      return 1;
    }
  }
  return 0;
}

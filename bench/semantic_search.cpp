// Semantic search over 100,000 stored vectors of 384 floats, each figure
// against a baseline measured side by side in the same run:
// - a warm query (database unchanged since the last query, query embedding
//   excluded) on all cores, against numpy (bench/numpy_search.py, its
//   BLAS on all cores) answering the same query on the same vectors, and
//   against the memory floor: one plain single-thread pass over the same
//   bytes in memory. The top rows of both must agree. The warm query scans
//   the int8 codes and scores only the rows they leave in the running;
//   the full scan of every float (what the query costs without the codes)
//   is shown beside it, against numpy too.
// - the first query after one file was stored through this handle, against
//   the warm query;
// - the first query of a new handle on the database (what a new `--mcp`
//   process pays), against reading the vector bytes with one plain SELECT
//   on a new connection.
//
// With --db FILE (a database of the real model's vectors, such as
// bench_indexing --keep-db leaves), the codes are measured on real
// embeddings instead: for questions embedded by the model, the rows scored
// exactly and the scan's time against the full scan, with the same results.
//
// numpy comes from MORVEX_BENCH_PYTHON, else the venv that
// bench/setup_baselines.sh makes, else python3; without it that column is
// left out.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "db_bench_util.h"
#include "db/files.h"
#include "db/search.h"
#include "db/vector_cache.h"
#include "indexing/embedding.h"

extern char** environ;

using namespace morvex;

namespace {

constexpr size_t kFiles = 1000;
constexpr size_t kChunksPerFile = 100;  // 100,000 vectors
constexpr size_t kLimit = 5;
constexpr int kRounds = 21;
const std::optional<std::string> kKind = "model";  // as the desktop stores and searches

std::vector<float> random_unit(std::mt19937& rng) {
  std::normal_distribution<float> dist;
  std::vector<float> v(kEmbeddingDim);
  for (auto& x : v) x = dist(rng);
  normalize_embedding(v);
  return v;
}

// The floor: read every byte of the vectors once, as cheaply as a loop can
// (integer adds vectorise freely, so this runs at memory speed).
__attribute__((noinline)) uint64_t plain_pass(const std::vector<float>& all) {
  const auto* p = reinterpret_cast<const uint64_t*>(all.data());
  size_t n = all.size() * sizeof(float) / sizeof(uint64_t);
  uint64_t a = 0, b = 0, c = 0, d = 0;
  for (size_t i = 0; i + 4 <= n; i += 4) {
    a += p[i];
    b += p[i + 1];
    c += p[i + 2];
    d += p[i + 3];
  }
  return a ^ b ^ c ^ d;
}

std::string python_for_numpy() {
  if (const char* env = std::getenv("MORVEX_BENCH_PYTHON"); env && *env) return env;
  std::string cache = std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME")
                                                     : std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "/.cache";
  std::string venv = cache + "/morvex-bench/venv/bin/python";
  if (access(venv.c_str(), X_OK) == 0) return venv;
  return "python3";
}

// numpy_search.py as a child answering one query per "go".
class NumpyBaseline {
 public:
  bool start(const std::filesystem::path& vectors, size_t rows) {
    std::string python = python_for_numpy();
    std::vector<std::string> args{python, std::string(MORVEX_SOURCE_DIR) + "/bench/numpy_search.py", vectors.string(),
                                  std::to_string(rows), std::to_string(kEmbeddingDim), std::to_string(kLimit)};
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    return rc == 0;
  }
  // One query: numpy's own milliseconds and its top rows; nothing when the
  // child is gone (numpy missing).
  std::optional<std::pair<double, std::vector<size_t>>> query() {
    if (write(to_, "go\n", 3) != 3) return std::nullopt;
    std::string line;
    char c;
    for (;;) {
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, 120000) <= 0) return std::nullopt;
      if (read(from_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') break;
      line += c;
    }
    std::istringstream in(line);
    double ms;
    in >> ms;
    std::vector<size_t> rows;
    for (size_t r; in >> r;) rows.push_back(r);
    return std::make_pair(ms, rows);
  }
  ~NumpyBaseline() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

// Reads every stored vector's bytes with one plain SELECT on a new
// connection: what reading them costs at least.
double plain_select_ms(const std::filesystem::path& db_path, size_t& bytes) {
  double t = bench::now_ms();
  sqlite3* conn = nullptr;
  sqlite3_open_v2(db_path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(conn, "SELECT embedding FROM chunks", -1, &stmt, nullptr);
  bytes = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) bytes += static_cast<size_t>(sqlite3_column_bytes(stmt, 0));
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return bench::now_ms() - t;
}

// The codes on real embeddings: a copy of `source` (opening may upgrade
// it), questions embedded by the model.
int measure_database(const std::filesystem::path& source) {
  const char* questions[] = {
      "how do I configure a network interface",  "install a package with apt",
      "regular expression syntax",               "copyright and license terms",
      "memory allocation failed",                "compile a C program with gcc",
      "change file permissions",                 "unicode and character encodings",
      "configure a web server",                  "debug a segmentation fault",
      "python list comprehension example",       "rebase a branch in git",
  };
  if (embed_text("probe") == hash_embedding("probe")) {
    std::fprintf(stderr, "--db needs the real model\n");
    return 1;
  }
  bench::TempDir tmp;
  std::filesystem::copy_file(source, tmp.path() / "bench.db");
  auto opened = open_db(tmp.path() / "bench.db");
  if (!opened) return 1;
  Db& db = **opened;
  std::vector<double> coded_ms, full_ms;
  std::vector<size_t> exact;
  size_t rows = 0;
  bool same = true;
  for (const char* question : questions) {
    const std::vector<float> q = embed_text(question);
    for (int i = 0; i < 2; ++i)  // loads the cache, then codes it
      if (!semantic_search_vector(db, q, kLimit, kKind)) return 1;
    (void)db.with_connection<int>([&](sqlite3*) -> Result<int> {
      VectorCache& cache = db.vector_cache();
      update_vector_codes(cache);  // whatever the size, to see what the codes leave
      rows = cache.chunk_ids.size();
      VectorCache uncoded = cache;
      uncoded.codes.clear();
      ScanStats stats;
      std::vector<double> c, f;
      for (int round = 0; round < kRounds; ++round) {
        double t = bench::now_ms();
        const auto a = rank_vector_cache(cache, q, kLimit, vector_scan_threads(rows), &stats);
        c.push_back(bench::now_ms() - t);
        t = bench::now_ms();
        const auto b = rank_vector_cache(uncoded, q, kLimit, vector_scan_threads(rows));
        f.push_back(bench::now_ms() - t);
        for (size_t k = 0; k < a.size() && k < b.size(); ++k)
          same = same && a[k].row == b[k].row && std::memcmp(&a[k].score, &b[k].score, 4) == 0;
        same = same && a.size() == b.size();
      }
      coded_ms.push_back(bench::median(c));
      full_ms.push_back(bench::median(f));
      exact.push_back(stats.exact_rows);
      return 0;
    });
  }
  std::sort(exact.begin(), exact.end());
  std::printf("real embeddings: %zu vectors, %zu questions (limit %zu), load average %.1f\n", rows,
              std::size(questions), kLimit, load_average());
  std::printf("rows scored exactly per question: median %zu, fewest %zu, most %zu (of %zu)\n",
              exact[exact.size() / 2], exact.front(), exact.back(), rows);
  const double c = bench::median(coded_ms), f = bench::median(full_ms);
  std::printf("scan with the codes: %.3f ms; full scan: %.3f ms -> %.2fx; same results: %s\n", c, f, c / f,
              same ? "yes" : "NO");
  return same ? 0 : 1;
}

// Whether this process still maps the file (by its path in /proc/self/maps).
bool file_mapped(const std::filesystem::path& file) {
  std::ifstream maps("/proc/self/maps");
  const std::string tail = " " + std::filesystem::canonical(file).string();
  std::string line;
  while (std::getline(maps, line))
    if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), std::string::npos, tail) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 3 && std::strcmp(argv[1], "--db") == 0) return measure_database(argv[2]);
  bench::TempDir tmp;
  const auto db_path = tmp.path() / "bench.db";
  auto opened = open_db(db_path);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().c_str());
    return 1;
  }
  Db& db = **opened;
  std::mt19937 rng(1);
  std::vector<float> all;  // the same vectors, contiguous, for the floor and numpy
  all.reserve(kFiles * kChunksPerFile * kEmbeddingDim);

  double t0 = bench::now_ms();
  for (size_t f = 0; f < kFiles; ++f) {
    FileRecord r;
    r.id = "f" + std::to_string(f);
    r.path = "/vault/" + r.id;
    r.name = r.id + ".txt";
    r.status = "indexed";
    if (!upsert_file(db, r)) return 1;
    std::vector<ChunkRow> rows;
    for (size_t c = 0; c < kChunksPerFile; ++c) {
      auto v = random_unit(rng);
      all.insert(all.end(), v.begin(), v.end());
      rows.push_back(ChunkRow{"chunk " + std::to_string(c) + " of file " + std::to_string(f), std::nullopt,
                              static_cast<int64_t>(c), embedding_blob(v)});
    }
    if (auto st = store_chunks(db, r.id, rows, kKind); !st) {
      std::fprintf(stderr, "store: %s\n", st.error().c_str());
      return 1;
    }
  }
  const size_t rows = all.size() / kEmbeddingDim;
  std::printf("stored %zu vectors in %.0f ms; %u cores, load average %.1f at the start\n", rows,
              bench::now_ms() - t0, std::thread::hardware_concurrency(), load_average());

  const std::vector<float> query = random_unit(rng);
  NumpyBaseline numpy;
  bool have_numpy = false;
  {
    std::ofstream out(tmp.path() / "vectors.f32", std::ios::binary);
    out.write(reinterpret_cast<const char*>(all.data()), static_cast<std::streamsize>(all.size() * 4));
    out.write(reinterpret_cast<const char*>(query.data()), static_cast<std::streamsize>(query.size() * 4));
  }
  if (numpy.start(tmp.path() / "vectors.f32", rows)) have_numpy = numpy.query().has_value();
  if (!have_numpy) std::printf("numpy: not available (run bench/setup_baselines.sh)\n");

  double t = bench::now_ms();
  auto first = semantic_search_vector(db, query, kLimit, kKind);
  double first_ms = bench::now_ms() - t;
  if (!first) {
    std::fprintf(stderr, "search: %s\n", first.error().c_str());
    return 1;
  }
  std::vector<size_t> our_rows;
  for (auto& h : *first) our_rows.push_back(std::stoul(h.file_id.substr(1)) * kChunksPerFile + h.chunk_index);

  // Rounds alternate between the measures, so machine load hits all alike.
  std::vector<double> warm, single, scan_all, full_all, numpy_ms, floor_ms;
  uint64_t sink = 0;
  bool same_top = true;
  // The codes are made by the second query on a loaded cache.
  t = bench::now_ms();
  if (!semantic_search_vector(db, query, kLimit, kKind)) return 1;
  const double coding_ms = bench::now_ms() - t;
  VectorCache uncoded = db.vector_cache();
  uncoded.codes.clear();
  ScanStats stats;
  for (int i = 0; i < kRounds; ++i) {
    t = bench::now_ms();
    auto hits = semantic_search_vector(db, query, kLimit, kKind);
    warm.push_back(bench::now_ms() - t);
    if (!hits || hits->size() != kLimit) return 1;
    (void)db.with_connection<int>([&](sqlite3*) -> Result<int> {
      t = bench::now_ms();
      auto ranked = rank_vector_cache(uncoded, query, kLimit, 1);
      single.push_back(bench::now_ms() - t);
      t = bench::now_ms();
      ranked = rank_vector_cache(uncoded, query, kLimit, vector_scan_threads(rows));
      full_all.push_back(bench::now_ms() - t);
      t = bench::now_ms();
      ranked = rank_vector_cache(db.vector_cache(), query, kLimit, vector_scan_threads(rows), &stats);
      scan_all.push_back(bench::now_ms() - t);
      return static_cast<int>(ranked.size());
    });
    if (have_numpy) {
      auto answer = numpy.query();
      if (!answer) return 1;
      numpy_ms.push_back(answer->first);
      same_top = same_top && answer->second == our_rows;
    }
    t = bench::now_ms();
    sink += plain_pass(all);
    floor_ms.push_back(bench::now_ms() - t);
  }

  // The first query after a change: one file stored through this handle.
  std::vector<double> after_change, warm_beside;
  for (int i = 0; i < 7; ++i) {
    std::vector<ChunkRow> changed;
    for (size_t c = 0; c < kChunksPerFile; ++c)
      changed.push_back(ChunkRow{"changed " + std::to_string(c), std::nullopt, static_cast<int64_t>(c),
                                 embedding_blob(random_unit(rng))});
    if (!store_chunks(db, "f" + std::to_string(i * 7), changed, kKind)) return 1;
    t = bench::now_ms();
    if (!semantic_search_vector(db, query, kLimit, kKind)) return 1;
    after_change.push_back(bench::now_ms() - t);
    t = bench::now_ms();
    if (!semantic_search_vector(db, query, kLimit, kKind)) return 1;
    warm_beside.push_back(bench::now_ms() - t);
  }

  // A new handle's first query against one plain SELECT of the bytes.
  std::vector<double> cold, plain;
  size_t bytes = 0;
  for (int i = 0; i < 7; ++i) {
    plain.push_back(plain_select_ms(db_path, bytes));
    t = bench::now_ms();
    auto fresh = open_db(db_path);
    if (!fresh || !semantic_search_vector(**fresh, query, kLimit, kKind)) return 1;
    cold.push_back(bench::now_ms() - t);
    // The load leaves the unmapping of the file to a thread of its own:
    // let it finish before the next plain SELECT is timed.
    for (int w = 0; w < 400 && file_mapped(db_path); ++w) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  const double w = bench::median(warm), fl = bench::median(floor_ms), s1 = bench::median(single);
  std::printf("vectors: %zu x %zu (%.1f MB); %d rounds, medians; load average %.1f at the end\n", rows,
              kEmbeddingDim, all.size() * 4 / 1e6, kRounds, load_average());
  std::printf("warm query, all cores (limit %zu):   %7.2f ms\n", kLimit, w);
  if (have_numpy) {
    const double np = bench::median(numpy_ms);
    std::printf("numpy, its BLAS on all cores:       %7.2f ms -> ours / numpy = %.2f (target <= 1.00); same top %zu: %s\n",
                np, w / np, kLimit, same_top ? "yes" : "NO");
  }
  std::printf("of which the scan itself:            %7.2f ms (%u threads; %zu rows scored exactly)\n",
              bench::median(scan_all), vector_scan_threads(rows), stats.exact_rows);
  const double full = bench::median(full_all);
  if (have_numpy)
    std::printf("full scan of every float, all cores: %7.2f ms -> / numpy = %.2f\n", full,
                full / bench::median(numpy_ms));
  std::printf("full scan on one thread:            %7.2f ms = %.2fx the floor\n", s1, s1 / fl);
  std::printf("plain pass over the bytes (the old floor, one thread): %.2f ms; warm query = %.2fx of it\n", fl, w / fl);
  std::printf("first query of the run:             %7.1f ms (loads the cache)\n", first_ms);
  std::printf("second query:                       %7.1f ms (makes the codes)\n", coding_ms);
  const double ac = bench::median(after_change), wb = bench::median(warm_beside);
  std::printf("first query after storing a file:   %7.2f ms = %.2fx the warm query beside it (%.2f ms; target <= 2x)\n",
              ac, ac / wb, wb);
  const double c = bench::median(cold), pl = bench::median(plain);
  std::printf("new handle, open + first query:     %7.1f ms = %.2fx one plain SELECT of the %.1f MB of vectors "
              "(%.1f ms); target <= 250 ms or <= 2x\n",
              c, c / pl, bytes / 1e6, pl);
  std::printf("(checksum %llu)\n", static_cast<unsigned long long>(sink & 0xff));
  return 0;
}

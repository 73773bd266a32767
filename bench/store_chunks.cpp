// Storing chunks the way the indexer does (embed_chunks, then store_file:
// the row, the chunks and their full-text entries in one commit), with the embedding model replaced by a constant
// vector so that only the database work is measured. The figure: batches of
// 25 files stored into an empty database alternated with batches into one
// of 5,000 files, so that both see the same disk and machine conditions; a
// file's cost may not grow with the vault (target: at most 1.10x). The
// first and last 500 files of the 5,000 are shown for information only:
// minutes apart, they mostly measure the machine's load.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "db_bench_util.h"
#include "db/files.h"
#include "indexing/semantic_store.h"
#include "indexing/embedding.h"
#include "indexing/sentence_embedder.h"

using namespace morvex;

namespace {

constexpr int kFiles = 5000;
constexpr int kWindow = 500;
constexpr int kChunksPerFile = 8;

class ConstantEmbedder : public SentenceEmbedder {
 public:
  Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> out;
    for (size_t i = 0; i < texts.size(); ++i) out.emplace_back(kEmbeddingDim, 0.05f + 0.001f * (texts[i].size() % 7));
    return out;
  }
};

double thread_cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

int pages_written(Db& db) {
  auto n = db.with_connection<int>([](sqlite3* conn) -> Result<int> {
    int cur = 0, high = 0;
    sqlite3_db_status(conn, SQLITE_DBSTATUS_CACHE_WRITE, &cur, &high, 0);
    return cur;
  });
  return n ? *n : -1;
}

std::string paragraph(int file, int chunk) {
  std::string text;
  for (int w = 0; text.size() < 600; ++w)
    text += "word" + std::to_string((file * 31 + chunk * 7 + w * 13) % 5000) + (w % 12 == 11 ? ".\n" : " ");
  return text;
}

struct Cost {
  double wall_ms = 0, cpu_ms = 0;
};

// Stores file number f (indexer steps: upsert "processing", then chunks).
bool store_file(Db& db, int f, Cost& cost) {
  std::vector<std::string> texts;
  for (int c = 0; c < kChunksPerFile; ++c) texts.push_back(paragraph(f, c));
  FileRecord r;
  r.id = "file-" + std::to_string(f);
  r.path = "/vault/doc" + std::to_string(f) + ".md";
  r.name = "doc" + std::to_string(f) + ".md";
  double w = bench::now_ms(), c = thread_cpu_ms();
  if (auto st = store_file(db, r, embed_chunks(texts, {})); !st) {
    std::fprintf(stderr, "store: %s\n", st.error().c_str());
    return false;
  }
  cost.wall_ms += bench::now_ms() - w;
  cost.cpu_ms += thread_cpu_ms() - c;
  return true;
}

}  // namespace

int main() {
  set_sentence_embedder_factory_for_testing(
      []() -> Result<std::unique_ptr<SentenceEmbedder>> { return std::unique_ptr<SentenceEmbedder>(new ConstantEmbedder); });
  bench::TempDir tmp;
  auto opened = open_db(tmp.path() / "bench.db");
  if (!opened) return 1;
  Db& db = **opened;

  Cost first, last;
  int first_pages = 0, last_pages = 0;
  double start = bench::now_ms();
  for (int f = 0; f < kFiles; ++f) {
    if (f == kFiles - kWindow) last_pages = -pages_written(db);
    Cost& window = f < kWindow ? first : last;
    Cost ignored;
    if (!store_file(db, f, f < kWindow || f >= kFiles - kWindow ? window : ignored)) return 1;
    if (f == kWindow - 1) first_pages = pages_written(db);
  }
  last_pages += pages_written(db);
  std::printf("stored %d files x %d chunks in %.1f s\n", kFiles, kChunksPerFile, (bench::now_ms() - start) / 1000);
  std::printf("first %d files: wall %.0f ms, CPU %.0f ms, %d pages written\n", kWindow, first.wall_ms, first.cpu_ms,
              first_pages);
  std::printf("last %d files:  wall %.0f ms, CPU %.0f ms, %d pages written\n", kWindow, last.wall_ms, last.cpu_ms,
              last_pages);
  std::printf("last / first (information only, not side by side): wall %.2fx, CPU %.2fx, pages %.2fx\n",
              last.wall_ms / first.wall_ms, last.cpu_ms / first.cpu_ms, static_cast<double>(last_pages) / first_pages);

  // Side by side: 20 rounds of 25 files into an empty database and into the
  // 5,000-file one, alternating, so disk conditions hit both alike.
  auto empty = open_db(tmp.path() / "empty.db");
  if (!empty) return 1;
  Cost small, big;
  std::vector<double> round_ratios;  // one stall of the disk skews a sum, not a median
  for (int round = 0; round < 20; ++round) {
    const double small_before = small.wall_ms, big_before = big.wall_ms;
    for (int i = 0; i < 25; ++i)
      if (!store_file(**empty, 100000 + round * 25 + i, small)) return 1;
    for (int i = 0; i < 25; ++i)
      if (!store_file(db, 200000 + round * 25 + i, big)) return 1;
    round_ratios.push_back((big.wall_ms - big_before) / (small.wall_ms - small_before));
  }
  std::printf("alternating 500 files: empty vault wall %.0f ms, CPU %.0f ms; 5,000-file vault wall %.0f ms, CPU %.0f ms"
              " -> %.2fx wall, %.2fx CPU (target <= 1.10x wall)\n",
              small.wall_ms, small.cpu_ms, big.wall_ms, big.cpu_ms, big.wall_ms / small.wall_ms,
              big.cpu_ms / small.cpu_ms);
  std::printf("median of the 20 rounds' wall ratios: %.2fx\n", bench::median(round_ratios));
  return 0;
}

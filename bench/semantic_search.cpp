// Semantic search over 100,000 stored vectors: a warm query (database
// unchanged since the last query, query embedding excluded) against the
// memory-bandwidth floor, one plain pass over the same vectors in memory,
// measured in the same run. Also the first query after a change.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "db_bench_util.h"
#include "db/files.h"
#include "db/search.h"
#include "indexing/embedding.h"

using namespace morvex;

namespace {

constexpr size_t kFiles = 1000;
constexpr size_t kChunksPerFile = 100;  // 100,000 vectors
constexpr int kRounds = 15;

std::string to_bytes(const std::vector<float>& v) {
  std::string out(v.size() * 4, '\0');
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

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

}  // namespace

int main() {
  bench::TempDir tmp;
  auto opened = open_db(tmp.path() / "bench.db");
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().c_str());
    return 1;
  }
  Db& db = **opened;
  std::mt19937 rng(1);
  std::vector<float> all;  // the same vectors, contiguous, for the floor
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
                              static_cast<int64_t>(c), to_bytes(v)});
    }
    if (auto st = replace_chunks(db, r.id, rows); !st) {
      std::fprintf(stderr, "store: %s\n", st.error().c_str());
      return 1;
    }
  }
  std::printf("stored %zu vectors in %.0f ms\n", kFiles * kChunksPerFile, bench::now_ms() - t0);

  const std::vector<float> query = random_unit(rng);
  double t = bench::now_ms();
  auto first = semantic_search_vector(db, query, 5);
  double first_ms = bench::now_ms() - t;
  if (!first) {
    std::fprintf(stderr, "search: %s\n", first.error().c_str());
    return 1;
  }

  std::vector<double> warm, floor_ms;
  uint64_t sink = 0;
  for (int i = 0; i < kRounds; ++i) {
    t = bench::now_ms();
    auto hits = semantic_search_vector(db, query, 5);
    warm.push_back(bench::now_ms() - t);
    if (!hits || hits->size() != 5) return 1;
    t = bench::now_ms();
    sink += plain_pass(all);
    floor_ms.push_back(bench::now_ms() - t);
  }

  // The first query after a change: another file stored.
  std::vector<double> after_change;
  for (int i = 0; i < 3; ++i) {
    if (!replace_chunks(db, "f0", {ChunkRow{"changed", std::nullopt, 0, to_bytes(random_unit(rng))}})) return 1;
    t = bench::now_ms();
    if (!semantic_search_vector(db, query, 5)) return 1;
    after_change.push_back(bench::now_ms() - t);
  }

  double w = bench::median(warm), fl = bench::median(floor_ms);
  std::printf("vectors: %zu (%.1f MB)\n", all.size() / kEmbeddingDim, all.size() * 4 / 1e6);
  std::printf("memory-bandwidth floor (plain pass): %.2f ms\n", fl);
  std::printf("warm query (limit 5):                %.2f ms  = %.2fx the floor (target <= 4x)\n", w, w / fl);
  std::printf("first query of the run:              %.1f ms  = %.1fx the floor\n", first_ms, first_ms / fl);
  std::printf("first query after a change:         %.1f ms  = %.1fx the floor\n", bench::median(after_change),
              bench::median(after_change) / fl);
  std::printf("(checksum %llu)\n", static_cast<unsigned long long>(sink & 0xff));
  return 0;
}

// Embedding anew after the model comes back: a vault indexed while the
// model could not be created holds hash vectors; the model's first load
// queues those files and the indexer embeds them again. Its chunks/s
// against a normal first indexing of the same vault, measured in the same
// run, rounds alternated. Budget: within 10%.
//
//   bench_reembed [files] [rounds] [--hash]
//
// Uses the provisioned all-MiniLM-L6-v2 model (MORVEX_MODEL_CACHE, else
// .deps/models); --hash serves hash vectors in the model's place, for the
// pipeline's own cost.
#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "bench_util.h"
#include "hash_model.h"
#include "db/files.h"
#include "indexing/embedding.h"
#include "indexing/extract_worker.h"
#include "indexing/indexer.h"
#include "indexing/sentence_embedder.h"

using namespace morvex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool use_hash = false;

SentenceEmbedderFactory factory(bool available) {
  return [available]() -> Result<std::unique_ptr<SentenceEmbedder>> {
    if (!available) return make_error("model unavailable (benchmark)");
    if (use_hash) return bench::make_hash_model();
    return create_sentence_embedder();
  };
}

std::string note_text(size_t i) {
  std::string out = "# Note " + std::to_string(i) + "\n\n";
  for (int p = 0; p < 40; ++p) {
    out += "Paragraph " + std::to_string(p) + " of note " + std::to_string(i) +
           " is about gardens, rivers, invoices and the meeting held on day " + std::to_string((i * 7 + p) % 31) +
           " of the month, with a few more words.\n\n";
  }
  return out;
}

void wait_until(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

int64_t chunk_total(Db& db) {
  auto rows = list_file_rows(db);
  int64_t n = 0;
  if (rows)
    for (const auto& r : *rows) n += r.chunk_count;
  return n;
}

// Chunks/s of a first indexing with the model working.
double normal_round(const fs::path& vault, const fs::path& db_path, size_t files) {
  set_sentence_embedder_factory_for_testing(factory(true));
  DbPtr db = *open_db(db_path);
  IndexerPtr indexer = new_indexer(db);
  spawn_indexer_thread(indexer);
  auto t = Clock::now();
  walk_dir(*indexer, vault, IndexMode::kSkipUnchanged);
  wait_until([&] {
    auto s = get_indexer_status(*indexer);
    return s.idle && s.indexed_count + s.error_count >= files;
  });
  double seconds = bench::seconds_since(t);
  stop_indexer_thread(*indexer);
  return static_cast<double>(chunk_total(*db)) / seconds;
}

// Chunks/s of embedding anew, from the model's first load until no file
// holds fallback vectors.
double reembed_round(const fs::path& vault, const fs::path& db_path, size_t files) {
  set_sentence_embedder_factory_for_testing(factory(false), std::chrono::hours(1));
  DbPtr db = *open_db(db_path);
  IndexerPtr indexer = new_indexer(db);
  spawn_indexer_thread(indexer);
  walk_dir(*indexer, vault, IndexMode::kSkipUnchanged);
  wait_until([&] {
    auto s = get_indexer_status(*indexer);
    return s.idle && s.indexed_count + s.error_count >= files;
  });
  auto fallback = paths_not_of_vector_kind(*db, "model");
  if (!fallback || fallback->size() != files) std::fprintf(stderr, "expected every file on fallback vectors\n");

  set_sentence_embedder_factory_for_testing(factory(true));
  auto t = Clock::now();
  (void)embed_text("a query that loads the model");
  // Polled as in the normal round: every file counted a second time.
  wait_until([&] {
    auto s = get_indexer_status(*indexer);
    return s.idle && s.indexed_count + s.error_count >= 2 * files;
  });
  double seconds = bench::seconds_since(t);
  stop_indexer_thread(*indexer);
  auto left = paths_not_of_vector_kind(*db, "model");
  if (!left || !left->empty()) std::fprintf(stderr, "files left on fallback vectors\n");
  return static_cast<double>(chunk_total(*db)) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<int> numbers;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hash") == 0)
      use_hash = true;
    else
      numbers.push_back(std::atoi(argv[i]));
  }
  const size_t files = numbers.size() > 0 ? static_cast<size_t>(std::max(10, numbers[0])) : 120;
  const int rounds = numbers.size() > 1 ? std::max(1, numbers[1]) : 2;
  if (!std::getenv("MORVEX_MODEL_CACHE"))
    setenv("MORVEX_MODEL_CACHE", (fs::path(MORVEX_SOURCE_DIR) / ".deps/models").c_str(), 1);
  set_extract_helper_executable(MORVEX_EXECUTABLE);
  bench::ScratchDir scratch;
  const fs::path vault = scratch.path() / "vault";
  fs::create_directories(vault);
  for (size_t i = 0; i < files; ++i) std::ofstream(vault / ("note-" + std::to_string(i) + ".md")) << note_text(i);

  set_sentence_embedder_factory_for_testing(factory(true));
  bool real = embed_text("probe sentence") != hash_embedding("probe sentence");
  if (!use_hash && !real) {
    std::fprintf(stderr, "the model could not be created: run with --hash or provision the model\n");
    return 2;
  }
  std::printf("embedding: %s; %zu files, %d rounds\n",
              use_hash ? "hash vectors in the model's place (--hash)" : "all-MiniLM-L6-v2 model", files, rounds);
  std::vector<double> normal, again, ratios;
  for (int r = 0; r < rounds; ++r) {
    // Alternate which goes first, so a change of load hits both alike.
    double n = 0, a = 0;
    if (r % 2 == 0) {
      n = normal_round(vault, scratch.path() / ("normal-" + std::to_string(r) + ".db"), files);
      a = reembed_round(vault, scratch.path() / ("again-" + std::to_string(r) + ".db"), files);
    } else {
      a = reembed_round(vault, scratch.path() / ("again-" + std::to_string(r) + ".db"), files);
      n = normal_round(vault, scratch.path() / ("normal-" + std::to_string(r) + ".db"), files);
    }
    normal.push_back(n);
    again.push_back(a);
    ratios.push_back(a / n);
    std::printf("round %d: normal indexing %.1f chunks/s, embedding anew %.1f chunks/s, ratio %.3f\n", r + 1, n, a,
                a / n);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  std::printf("median: normal %.1f chunks/s, anew %.1f chunks/s; median of the rounds' anew / normal = %.3f "
              "(budget >= 0.90)\n",
              median(normal), median(again), median(ratios));
  stop_extract_helper();
  return 0;
}

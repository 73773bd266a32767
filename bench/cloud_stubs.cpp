// Writing pulled cloud stubs: N documents that share one title against N
// documents with distinct titles, into fresh folders, alternating rounds.
// The two should cost about the same; a search for a free name from the
// first number for every document makes the shared title quadratic.
//
//   bench_cloud_stubs [documents] [rounds]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "cloud/sync.h"

using namespace morvex;

namespace {

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

struct Run {
  double seconds = 0;
  size_t looked_up = 0;
};

Run write_into_fresh_folder(const std::vector<PulledDocument>& docs) {
  bench::ScratchDir dir;
  auto start = std::chrono::steady_clock::now();
  StubsOutcome outcome = write_cloud_stubs(dir.path(), docs);
  Run run{bench::seconds_since(start), outcome.names_looked_up};
  if (outcome.written != docs.size()) {
    std::fprintf(stderr, "only %zu of %zu stubs written\n", outcome.written, docs.size());
    std::exit(1);
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 3000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<PulledDocument> same, distinct;
  for (size_t i = 0; i < count; ++i) {
    same.push_back({"doc-" + std::to_string(i), "same"});
    distinct.push_back({"doc-" + std::to_string(i), "title " + std::to_string(i)});
  }
  std::printf("%u cores, load average %.1f at the start; %zu documents, %d rounds\n",
              std::thread::hardware_concurrency(), load_average(), count, rounds);
  double best_same = 1e9, best_distinct = 1e9;
  for (int r = 0; r < rounds; ++r) {
    Run d = write_into_fresh_folder(distinct);
    Run s = write_into_fresh_folder(same);
    best_same = std::min(best_same, s.seconds);
    best_distinct = std::min(best_distinct, d.seconds);
    std::printf("round %d: distinct titles %.3f s (%zu names looked up), one title %.3f s (%zu names looked up)\n",
                r + 1, d.seconds, d.looked_up, s.seconds, s.looked_up);
  }
  std::printf("best: distinct %.3f s, one title %.3f s, ratio %.2f\n", best_distinct, best_same,
              best_same / best_distinct);
  std::printf("load average %.1f at the end\n", load_average());
  return 0;
}

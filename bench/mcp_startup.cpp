// MCP start-up: time from starting `morvex-desktop --mcp` to the answers
// of `initialize` and `tools/list` (target: within 100 ms), on a vault of
// 20,000 chunks. Side by side, the same exchange with `cat` standing in
// for the server measures what process start and pipes cost by themselves.
// Then, on a vault of 100,000 chunks, the time from starting a new server
// to the answer of its first search_vault, against reading the vector
// bytes with one plain SELECT on a new connection (alternating), and the
// server's peak resident memory after that query. The server has no model
// here (the hash vectors, as the vault holds): the figure is the
// database's, not the model's creation.
// Then the same two sides from a cold page cache: the database is
// checkpointed and its pages dropped (posix_fadvise DONTNEED) before each
// side, the sides alternating which goes first.
//
//   bench_mcp_startup [--cold-only] [--rounds N] [--vault DIR]
// --cold-only skips the warm figures; --rounds sets the cold rounds (7);
// --vault keeps the 100,000-chunk vault in DIR and reuses it when there.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "db_bench_util.h"
#include "db/data_dir.h"
#include "db/files.h"
#include <sqlite3.h>
#include "indexing/embedding.h"

extern char** environ;

using namespace morvex;

namespace {

constexpr int kRounds = 20;
const char* kRequests =
    "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2024-11-05\","
    "\"capabilities\":{},\"clientInfo\":{\"name\":\"bench\",\"version\":\"1\"}}}\n"
    "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n";

// Starts argv, sends the requests, and gives the milliseconds until two
// reply lines have arrived (or -1).
double exchange(const std::vector<std::string>& args, const std::string& home) {
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe)) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  std::vector<std::string> env_text{"HOME=" + home, "PATH=/usr/bin:/bin"};
  std::vector<char*> envp, argv;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_copy = args;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  double start = ::bench::now_ms();
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) return -1;
  ssize_t wrote = write(in_pipe[1], kRequests, std::strlen(kRequests));
  (void)wrote;

  std::string got;
  int lines = 0;
  double elapsed = -1;
  char buf[65536];
  while (lines < 2) {
    pollfd p{out_pipe[0], POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    got.append(buf, static_cast<size_t>(n));
  }
  if (lines >= 2) elapsed = ::bench::now_ms() - start;
  close(in_pipe[1]);
  close(out_pipe[0]);
  int status;
  waitpid(pid, &status, 0);
  if (args.size() > 1 && got.find("\"tools\":[") == std::string::npos) return -1;
  return elapsed;
}

bool make_vault(const std::string& home, int files, const std::optional<std::string>& kind) {
  setenv("HOME", home.c_str(), 1);
  auto meta = open_db(data_dir() / "meta.db");
  if (!meta || !set_setting(**meta, "active_user_id", "bench-user")) return false;
  auto db = open_user_db("bench-user");
  if (!db) return false;
  std::mt19937 rng(3);
  std::normal_distribution<float> dist;
  for (int f = 0; f < files; ++f) {
    FileRecord r;
    r.id = "f" + std::to_string(f);
    r.path = "/vault/" + r.id;
    r.name = r.id + ".md";
    r.status = "indexed";
    if (!upsert_file(**db, r)) return false;
    std::vector<ChunkRow> rows;
    for (int c = 0; c < 100; ++c) {
      std::vector<float> v(kEmbeddingDim);
      for (auto& x : v) x = dist(rng);
      std::string bytes(v.size() * 4, '\0');
      std::memcpy(bytes.data(), v.data(), bytes.size());
      rows.push_back(ChunkRow{"chunk text " + std::to_string(c), std::nullopt, c, bytes});
    }
    if (!store_chunks(**db, r.id, rows, kind)) return false;
  }
  return true;
}

const char* kSearchRequests =
    "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2024-11-05\","
    "\"capabilities\":{},\"clientInfo\":{\"name\":\"bench\",\"version\":\"1\"}}}\n"
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"search_vault\","
    "\"arguments\":{\"query\":\"quarterly report of the river stone\"}}}\n";

struct SearchRun {
  double ms = -1;         // start to the search's answer
  double peak_mb = 0;     // the server's VmHWM after it
  double anon_mb = 0;     // of which its own memory (RssAnon), not mapped file pages
};

SearchRun first_search(const std::string& home) {
  SearchRun run;
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe)) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);  // its note on the missing model
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  std::vector<std::string> env_text{"HOME=" + home, "PATH=/usr/bin:/bin", "MORVEX_MODEL_HUB=http://127.0.0.1:9/"};
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = MORVEX_EXECUTABLE, flag = "--mcp";
  char* argv[] = {exe.data(), flag.data(), nullptr};
  double start = ::bench::now_ms();
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) return run;
  ssize_t wrote = write(in_pipe[1], kSearchRequests, std::strlen(kSearchRequests));
  (void)wrote;
  std::string got;
  int lines = 0;
  char buf[65536];
  while (lines < 2) {
    pollfd p{out_pipe[0], POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) break;
    ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    got.append(buf, static_cast<size_t>(n));
  }
  if (lines >= 2 && got.find("chunk text") != std::string::npos) {
    run.ms = ::bench::now_ms() - start;
    run.peak_mb = morvex::bench::proc_status_mb(std::to_string(pid), "VmHWM:");
    run.anon_mb = morvex::bench::proc_status_mb(std::to_string(pid), "RssAnon:");
  }
  close(in_pipe[1]);
  close(out_pipe[0]);
  int status;
  waitpid(pid, &status, 0);
  return run;
}

// One plain SELECT of every vector's bytes on a new connection.
double plain_select_ms(const std::filesystem::path& db_path) {
  double t = ::bench::now_ms();
  sqlite3* conn = nullptr;
  sqlite3_open_v2(db_path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(conn, "SELECT embedding FROM chunks", -1, &stmt, nullptr);
  size_t bytes = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) bytes += static_cast<size_t>(sqlite3_column_bytes(stmt, 0));
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return bytes > 0 ? ::bench::now_ms() - t : -1;
}

// initialize + tools/list of a new server against cat.
int warm_start_up() {
  ::bench::TempDir tmp;
  std::string home = tmp.path().string();
  if (!make_vault(home, 200, std::nullopt)) {
    std::fprintf(stderr, "could not build the vault\n");
    return 1;
  }
  std::vector<double> server, baseline;
  for (int i = 0; i < kRounds; ++i) {
    double s = exchange({MORVEX_EXECUTABLE, "--mcp"}, home);
    double b = exchange({"/bin/cat"}, home);
    if (s < 0 || b < 0) {
      std::fprintf(stderr, "exchange failed\n");
      return 1;
    }
    server.push_back(s);
    baseline.push_back(b);
  }
  double worst = *std::max_element(server.begin(), server.end());
  std::printf("initialize + tools/list answered after start (vault of 20,000 chunks, %d runs):\n", kRounds);
  std::printf("  morvex-desktop --mcp: median %.1f ms, worst %.1f ms (target <= 100 ms)\n", ::bench::median(server), worst);
  std::printf("  cat as the server:    median %.1f ms (process start and pipes alone)\n", ::bench::median(baseline));
  std::printf("  ratio to the baseline: %.2fx; median is %.2fx of the 100 ms budget\n",
              ::bench::median(server) / ::bench::median(baseline), ::bench::median(server) / 100.0);
  return 0;
}

// Every page of the database in the file itself, none in the log.
bool checkpoint(const std::filesystem::path& db_path) {
  sqlite3* conn = nullptr;
  const bool ok = sqlite3_open_v2(db_path.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                  sqlite3_exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(conn);
  return ok;
}

// Drops the database's pages; `resident` tells how many stayed.
bool make_cold(const std::filesystem::path& db_path, double& resident) {
  for (const char* suffix : {"", "-wal"}) {
    const std::filesystem::path f = db_path.string() + suffix;
    if (std::filesystem::exists(f) && !::bench::evict_file_pages(f)) return false;
  }
  resident = ::bench::resident_share(db_path);
  return resident >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool cold_only = false;
  int cold_rounds = 7;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--cold-only") {
      cold_only = true;
    } else if (a == "--rounds" && i + 1 < argc) {
      cold_rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--vault" && i + 1 < argc) {
      keep = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--cold-only] [--rounds N] [--vault DIR]\n", argv[0]);
      return 2;
    }
  }
  std::printf("load average (1 / 5 / 15 min) at the start: %s\n", ::bench::load_averages().c_str());
  if (!cold_only && warm_start_up() != 0) return 1;

  // A new server's first search over 100,000 chunks.
  std::optional<::bench::TempDir> big;
  const std::string big_home = keep.empty() ? big.emplace().path().string() : keep;
  const auto big_db = std::filesystem::path(big_home) / ".morvex/users/bench-user/morvex.db";
  if (!std::filesystem::exists(big_db) && !make_vault(big_home, 1000, "hash")) {
    std::fprintf(stderr, "could not build the 100,000-chunk vault\n");
    return 1;
  }
  if (!cold_only) {
    std::vector<double> search_ms, plain_ms;
    double peak = 0, anon = 0;
    for (int i = 0; i < 7; ++i) {
      plain_ms.push_back(plain_select_ms(big_db));
      SearchRun run = first_search(big_home);
      if (run.ms < 0 || plain_ms.back() < 0) {
        std::fprintf(stderr, "search exchange failed\n");
        return 1;
      }
      search_ms.push_back(run.ms);
      peak = std::max(peak, run.peak_mb);
      anon = std::max(anon, run.anon_mb);
    }
    const double s = ::bench::median(search_ms), p = ::bench::median(plain_ms);
    std::printf("first search_vault of a new server, 100,000 chunks, warm: median %.1f ms from start to the answer\n",
                s);
    std::printf("  one plain SELECT of the vector bytes (new connection): median %.1f ms -> %.2fx "
                "(target <= 250 ms or <= 2x)\n", p, s / p);
    std::printf("  server's peak resident memory after the query: %.0f MB (VmHWM, mapped database pages included); "
                "its own memory %.0f MB (RssAnon)\n", peak, anon);
    std::printf("  load average: %s\n", ::bench::load_averages().c_str());
  }

  // The same from a cold page cache, as after a reboot.
  if (!checkpoint(big_db)) {
    std::fprintf(stderr, "could not checkpoint the database\n");
    return 1;
  }
  std::printf("cold page cache (database of %.1f MB checkpointed, its pages dropped before each side):\n",
              static_cast<double>(std::filesystem::file_size(big_db)) / 1e6);
  std::vector<double> cold_search, cold_plain, ratios;
  double most_resident = 0;
  for (int i = 0; i < cold_rounds; ++i) {
    double plain = -1, search = -1;
    for (int side = 0; side < 2; ++side) {
      double resident = 0;
      if (!make_cold(big_db, resident)) {
        std::fprintf(stderr, "could not drop the database's pages\n");
        return 1;
      }
      most_resident = std::max(most_resident, resident);
      if ((side == 0) == (i % 2 == 0))
        plain = plain_select_ms(big_db);
      else
        search = first_search(big_home).ms;
    }
    if (plain < 0 || search < 0) {
      std::fprintf(stderr, "cold round failed\n");
      return 1;
    }
    cold_plain.push_back(plain);
    cold_search.push_back(search);
    ratios.push_back(search / plain);
    std::printf("  round %d (%s first): plain SELECT %6.1f ms, first search %6.1f ms -> %.2fx; load %s\n", i + 1,
                i % 2 == 0 ? "SELECT" : "search", plain, search, search / plain, ::bench::load_averages().c_str());
  }
  const double cs = ::bench::median(cold_search), cp = ::bench::median(cold_plain);
  std::printf("first search_vault of a new server, cold: median %.1f ms against one cold plain SELECT's %.1f ms -> "
              "%.2fx (median of the rounds' ratios %.2fx; target <= 1.25x)\n",
              cs, cp, cs / cp, ::bench::median(ratios));
  std::printf("  at most %.1f %% of the database's pages were still cached after a drop; load average at the end: %s\n",
              100 * most_resident, ::bench::load_averages().c_str());
  return 0;
}

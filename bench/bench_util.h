// Helpers shared by the benchmark programs: a scratch folder, clocks,
// resource use, and the vault's file list.
#pragma once

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace morvex::bench {

// A uniquely named folder under the system temp directory, removed with everything in it when the
// object is destroyed.
class ScratchDir {
 public:
  ScratchDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "morvex-bench-XXXXXX").string();
    // mkdtemp replaces the six X's in templ's own buffer, creates the folder, and returns that
    // buffer.
    path_ = mkdtemp(templ.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// User plus system CPU time of the whole process, all threads included. For example, 1 s 600,000
// µs of user time and 0 s 500,000 µs of system time sum to 1 + 1.1 = 2.1 s.
inline double cpu_seconds_self() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// On Linux, ru_maxrss is in kilobytes, so dividing by 1024 gives MB. `who` selects RUSAGE_SELF or
// RUSAGE_CHILDREN.
inline double peak_rss_mb(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// A size line of /proc/<pid>/status ("VmHWM:", "RssAnon:", ...) in MB, or
// -1 when it is missing; "self" reads this process.
inline double proc_status_mb(const std::string& pid, std::string_view key) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    // rfind at position 0 tests only whether the line starts with the key.
    if (line.rfind(key, 0) != 0) continue;
    double kb = -1;
    // Skips the key and the spaces or tabs after it. from_chars then stops at " kB", so "VmHWM:
    // 204800 kB" gives 204800 / 1024 = 200 MB. With no digits, kb stays -1 and -1 is returned.
    std::string_view digits = std::string_view(line).substr(key.size());
    while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) digits.remove_prefix(1);
    std::from_chars(digits.data(), digits.data() + digits.size(), kb);
    return kb < 0 ? -1 : kb / 1024.0;
  }
  return -1;
}

// Every regular file under the folder, sorted.
inline std::vector<std::filesystem::path> files_under(const std::filesystem::path& dir,
                                                      const std::string& extension = "") {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    // The extension is compared with its dot, as in ".md". An empty extension takes every file.
    if (!extension.empty() && e.path().extension() != extension) continue;
    out.push_back(e.path());
  }
  // Sorted so that every run sees the files in the same order.
  std::sort(out.begin(), out.end());
  return out;
}

inline std::filesystem::path vault_arg(int argc, char** argv) {
  // The first argument overrides the default folder. The program exits with 2 if that path is not
  // a directory.
  std::filesystem::path vault = argc > 1 ? argv[1] : "/tmp/morvex-bench-vault";
  if (!std::filesystem::is_directory(vault)) {
    std::fprintf(stderr, "no benchmark vault at %s: run bench/make_bench_vault.sh first\n", vault.c_str());
    std::exit(2);
  }
  return vault;
}

}  // namespace morvex::bench

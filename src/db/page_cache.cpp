/*
 * Asks the kernel which pages of a file the page cache holds, using mincore on a read-only shared
 * map that is never touched. drop_cached_islands opens the file by path and advises the kernel to
 * drop short, isolated runs of cached pages. mostly_cached samples pages through a descriptor the
 * caller already holds.
 */
#include "db/page_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace morvex {

size_t drop_cached_islands(const char* path, off_t min_bytes) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t dropped = 0;
  struct stat st {};
  // Only regular, non-empty files of at least min_bytes are looked at; for any other file it
  // closes the descriptor and answers 0.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= min_bytes && st.st_size > 0) {
    const size_t bytes = static_cast<size_t>(st.st_size);
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // A map that is never read: mincore asks it without starting a read.
    void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      std::vector<unsigned char> in((bytes + page - 1) / page);
      if (::mincore(map, bytes, in.data()) == 0) {
        const auto cached = static_cast<size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }));
        // At most a tenth cached: 100 pages with 10 cached qualify, but 100 pages with 11 cached
        // do not.
        if (cached * 10 <= in.size()) {
          for (size_t i = 0; i < in.size();) {
            if (!(in[i] & 1)) {
              ++i;
              continue;
            }
            size_t end = i;
            while (end < in.size() && (in[end] & 1)) ++end;
            // A run touching the first or last page has no uncached page on that side, so it is
            // kept. A 65-page run is longer than kMaxIslandPages and is also kept. Only runs the
            // kernel accepted the advice for are counted.
            if (i > 0 && end < in.size() && end - i <= kMaxIslandPages &&
                ::posix_fadvise(fd, static_cast<off_t>(i * page), static_cast<off_t>((end - i) * page),
                                POSIX_FADV_DONTNEED) == 0)
              ++dropped;
            i = end;
          }
        }
      }
      ::munmap(map, bytes);
    }
  }
  ::close(fd);
  return dropped;
}

bool mostly_cached(int fd, off_t size) {
  if (size <= 0) return false;
  const size_t bytes = static_cast<size_t>(size);
  void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return false;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Up to 256 evenly spread samples: with 1000 pages, sample i asks page i*1000/256, so pages 0,
  // 3, 7, …, 996.
  const size_t pages = (bytes + page - 1) / page, samples = std::min<size_t>(pages, 256);
  size_t cached = 0;
  for (size_t i = 0; i < samples; ++i) {
    unsigned char in = 0;
    if (::mincore(static_cast<char*>(map) + (i * pages / samples) * page, 1, &in) == 0) cached += in & 1;
  }
  ::munmap(map, bytes);
  // With 256 samples, 231 cached pass (2310 ≥ 2304) and 230 do not.
  return cached * 10 >= samples * 9;
}

}  // namespace morvex

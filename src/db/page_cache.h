// What of a database file the page cache holds, for a load about to read
// the whole file in order.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace morvex {

// Pages in a run of this many or fewer count as an island.
inline constexpr size_t kMaxIslandPages = 64;

// In a file of at least min_bytes of which at most a tenth is cached,
// drops each island: a short run of cached pages with uncached pages on
// both sides. The kernel's read-ahead streamed such a file about a fifth
// slower with a dozen islands ahead of it (the files table's leaves, read
// just before the chunks, lie a few megabytes apart among them); a load
// that reads every page anyway reads them again in order. Dirty pages are
// never dropped. Answers how many islands were dropped.
size_t drop_cached_islands(const char* path, off_t min_bytes);

// Whether nine in ten of a sample of the file's pages (fd open for
// reading, `size` bytes) are cached. Asked of a map of its own that is
// never read: a read that may not wait would start the disk reading there.
bool mostly_cached(int fd, off_t size);

}  // namespace morvex

#include "db/page_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../support/scoped.h"

namespace morvex {
namespace {

using testing_support::TempDir;

const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// Which pages of [first, first + count) are in the page cache.
size_t cached_pages(const std::string& path, size_t first, size_t count) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(fd, &st);
  void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  std::vector<unsigned char> in(count);
  size_t n = 0;
  if (map != MAP_FAILED && ::mincore(static_cast<char*>(map) + first * kPage, count * kPage, in.data()) == 0)
    for (unsigned char c : in) n += c & 1;
  if (map != MAP_FAILED) ::munmap(map, static_cast<size_t>(st.st_size));
  return n;
}

// Reads exactly these pages into the page cache (no read-ahead around them).
void read_pages(const std::string& path, size_t first, size_t count) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM), 0);
  std::string buf(count * kPage, '\0');
  ASSERT_EQ(::pread(fd, buf.data(), buf.size(), static_cast<off_t>(first * kPage)), static_cast<ssize_t>(buf.size()));
  ::close(fd);
}

class CachedIslands : public ::testing::Test {
 protected:
  static constexpr size_t kPages = 10240;  // 40 MB at 4 KB pages

  void SetUp() override {
    path_ = (dir_ / "morvex.db").string();
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(kPage * 256, 'x');
    for (size_t i = 0; i < kPages / 256; ++i) ASSERT_EQ(::write(fd, block.data(), block.size()), ssize_t(block.size()));
    ASSERT_EQ(::fdatasync(fd), 0);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(fd);
    if (cached_pages(path_, 0, kPages) != 0) GTEST_SKIP() << "this file system keeps the file's pages in memory";
  }

  TempDir dir_;
  std::string path_;
};

TEST_F(CachedIslands, ShortRunsBetweenUncachedPagesAreDroppedFromAColdFile) {
  struct Run {
    size_t first, count;
    bool kept;
  };
  const std::vector<Run> runs = {
      {0, 4, true},                // the file's start: where the stream begins
      {2048, 1, false},            // one page
      {5120, 3, false},            // a few pages
      {6144, kMaxIslandPages, false},
      {7168, kMaxIslandPages + 1, true},  // a run long enough to stream by itself
      {kPages - 2, 2, true},       // the file's end
  };
  for (const Run& r : runs) read_pages(path_, r.first, r.count);

  EXPECT_EQ(drop_cached_islands(path_.c_str(), off_t{32} << 20), 3u);
  for (const Run& r : runs)
    EXPECT_EQ(cached_pages(path_, r.first, r.count), r.kept ? r.count : 0) << "run at page " << r.first;
}

TEST_F(CachedIslands, AFileMostlyCachedOrBelowTheSizeIsLeftAlone) {
  read_pages(path_, 5120, 3);
  EXPECT_EQ(drop_cached_islands(path_.c_str(), off_t{64} << 20), 0u) << "a file smaller than the size asked";
  EXPECT_EQ(cached_pages(path_, 5120, 3), 3u);

  read_pages(path_, 0, kPages / 8);  // an eighth of the file: it is being read already, or is warm
  EXPECT_EQ(drop_cached_islands(path_.c_str(), off_t{32} << 20), 0u);
  EXPECT_EQ(cached_pages(path_, 5120, 3), 3u);
}

// The load's read-ahead skips a file nine tenths cached; half cached, the
// file is read again.
TEST_F(CachedIslands, MostlyCachedSamplesTheWholeFile) {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto size = static_cast<off_t>(kPages * kPage);
  EXPECT_FALSE(mostly_cached(fd, size)) << "cold";
  read_pages(path_, 0, kPages / 2);
  EXPECT_FALSE(mostly_cached(fd, size)) << "its first half cached";
  read_pages(path_, kPages / 2, kPages / 2 - kPages / 20);
  EXPECT_TRUE(mostly_cached(fd, size)) << "all but its last twentieth cached";
  EXPECT_FALSE(mostly_cached(fd, 0)) << "an empty file";
  ::close(fd);
}

}  // namespace
}  // namespace morvex

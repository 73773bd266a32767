// Opening and reading vault files without ever waiting on one: a path may
// be a pipe, a socket or a device by the time it is read (replaced after
// it was queued), and a plain open of a pipe blocks until a writer comes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "util/result.h"

namespace morvex {

// Largest text or unknown file that is read, and largest PDF or DOCX file
// handed to a parser: memory stays bounded whatever lands in the vault.
inline constexpr uint64_t kMaxTextFileBytes = uint64_t{16} << 20;
inline constexpr uint64_t kMaxDocumentFileBytes = uint64_t{128} << 20;

inline constexpr const char* kNotRegularFileText =
    "Not a regular file (pipes, sockets and devices are not indexed)";

// An owned file descriptor, closed with the object.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  int release();

 private:
  int fd_ = -1;
};

struct OpenedFile {
  FileDescriptor fd;
  struct stat st {};  // of the descriptor, taken right after the open
};

// Opens a regular file for reading (links followed, as the walk follows
// them). Anything else is refused with kNotRegularFileText, before it is
// opened when the path already names something else, and after a
// non-blocking open when it was swapped in meanwhile. Other failures give
// the operating system's message.
Result<OpenedFile> open_regular_file(const std::filesystem::path& path);

// Reads a regular file's whole content from its start (the descriptor's
// position is neither used nor moved); a file over `limit` bytes is refused
// with too_large_text(limit).
Result<std::string> read_whole_file(int fd, uint64_t limit);
std::string too_large_text(uint64_t limit);

// Reads the whole file as bytes (at most `limit`).
Result<std::string> read_file_bytes(const std::filesystem::path& path, uint64_t limit);

}  // namespace morvex

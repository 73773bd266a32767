// Splits a file's text into chunks of about 3200 bytes along paragraphs,
// remembering the heading each chunk sits under.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvex {

struct Chunk {
  std::string content;                    // trimmed of white space
  std::vector<std::string> heading_path;  // empty, or one heading
  uint64_t token_count = 0;               // (untrimmed bytes + 3) / 4
  uint64_t chunk_index = 0;
};

inline constexpr size_t kMaxChunkBytes = 3200;
inline constexpr float kOverlapFraction = 0.2f;
// A last chunk shorter than this (an estimate under 100 tokens) carries no
// heading.
inline constexpr size_t kLastChunkHeadingBytes = 397;

std::vector<Chunk> chunk_text(std::string_view text);
std::vector<std::optional<std::string>> join_heading_paths(const std::vector<Chunk>& chunks);
std::vector<std::string> chunk_contents(const std::vector<Chunk>& chunks);

}  // namespace morvex

#include "indexing/chunker.h"

#include "indexing/text_util.h"

namespace morvex {
namespace {

constexpr std::string_view kParagraphSep = "\n\n";
constexpr std::string_view kSentenceSep = ". ";

std::vector<std::string_view> split_on(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
}

class ChunkBuilder {
 public:
  void emit(const std::string& buffer) {
    Chunk c;
    c.content = std::string(trim_white_space(buffer));
    c.heading_path = heading_path;
    c.token_count = (buffer.size() + 3) / 4;
    c.chunk_index = chunks.size();
    chunks.push_back(std::move(c));
  }

  std::vector<std::string> heading_path;
  std::vector<Chunk> chunks;
};

}  // namespace

std::vector<Chunk> chunk_text(std::string_view text) {
  ChunkBuilder out;
  std::string buffer;

  for (std::string_view piece : split_on(text, kParagraphSep)) {
    std::string_view p = trim_white_space(piece);
    if (p.empty()) continue;

    if (p.front() == '#') {
      size_t marks = p.find_first_not_of('#');
      std::string_view rest = marks == std::string_view::npos ? std::string_view() : p.substr(marks);
      out.heading_path = {std::string(trim_white_space(rest))};
    }

    std::string candidate;
    if (buffer.empty()) {
      candidate = p;
    } else {
      candidate.reserve(buffer.size() + kParagraphSep.size() + p.size());
      candidate.append(buffer).append(kParagraphSep).append(p);
    }
    if (candidate.size() <= kMaxChunkBytes) {
      buffer = std::move(candidate);
      continue;
    }

    if (!buffer.empty()) {
      out.emit(buffer);
      auto words = split_white_space(buffer);
      auto keep = static_cast<size_t>(static_cast<float>(words.size()) * kOverlapFraction);
      std::string next;
      for (size_t i = words.size() - keep; i < words.size(); ++i) {
        if (!next.empty()) next.push_back(' ');
        next.append(words[i]);
      }
      next.append(kParagraphSep).append(p);
      buffer = std::move(next);
      continue;
    }

    // An oversized paragraph with nothing before it: cut at sentence ends,
    // without overlap.
    for (std::string_view s : split_on(p, kSentenceSep)) {
      std::string sentence_candidate;
      if (buffer.empty()) {
        sentence_candidate = s;
      } else {
        sentence_candidate.reserve(buffer.size() + kSentenceSep.size() + s.size());
        sentence_candidate.append(buffer).append(kSentenceSep).append(s);
      }
      if (sentence_candidate.size() > kMaxChunkBytes && !buffer.empty()) {
        out.emit(buffer);
        buffer = s;
      } else {
        buffer = std::move(sentence_candidate);
      }
    }
  }

  std::string_view rest = trim_white_space(buffer);
  if (!rest.empty()) {
    if (buffer.size() < kLastChunkHeadingBytes) out.heading_path.clear();
    out.emit(buffer);
  }
  return std::move(out.chunks);
}

std::vector<std::optional<std::string>> join_heading_paths(const std::vector<Chunk>& chunks) {
  std::vector<std::optional<std::string>> out;
  out.reserve(chunks.size());
  for (const Chunk& c : chunks) {
    if (c.heading_path.empty()) {
      out.emplace_back(std::nullopt);
      continue;
    }
    std::string joined;
    for (size_t i = 0; i < c.heading_path.size(); ++i) {
      if (i > 0) joined.append(" > ");
      joined.append(c.heading_path[i]);
    }
    out.emplace_back(std::move(joined));
  }
  return out;
}

std::vector<std::string> chunk_contents(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  out.reserve(chunks.size());
  for (const Chunk& c : chunks) out.push_back(c.content);
  return out;
}

}  // namespace morvex

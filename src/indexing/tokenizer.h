// BERT WordPiece tokenizer as a model's tokenizer.json describes it: text
// cleaning, CJK splitting, lower-casing and accent stripping, splitting at
// white space and punctuation, greedy longest-match word pieces, then
// [CLS] ... [SEP].
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/result.h"

namespace morvex {

class WordPieceTokenizer {
 public:
  static Result<WordPieceTokenizer> load(const std::filesystem::path& path);
  static Result<WordPieceTokenizer> from_json(std::string_view json);

  // Token ids of one text: [CLS], the word pieces cut to fit, [SEP]; never
  // more than max_tokens ids (max_tokens >= 2). Invalid UTF-8 bytes count as
  // U+FFFD, which the cleaning drops.
  std::vector<int64_t> encode(std::string_view text, size_t max_tokens) const;

  size_t vocab_size() const { return vocab_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct AddedToken {
    std::string content;
    int64_t id;
  };

  void encode_segment(std::string_view text, size_t limit, std::vector<int64_t>& out) const;
  void encode_word(const std::u32string& word, std::vector<int64_t>& out) const;

  std::unordered_map<std::string, int64_t, Hash, std::equal_to<>> vocab_;
  std::vector<AddedToken> added_;  // matched in the raw text, longest first
  std::string continuing_prefix_ = "##";
  size_t max_word_chars_ = 100;
  int64_t unk_id_ = 0;
  int64_t cls_id_ = 0;
  int64_t sep_id_ = 0;
  bool clean_text_ = true;
  bool split_chinese_ = true;
  bool strip_accents_ = true;
  bool lowercase_ = true;
};

}  // namespace morvex

#include "indexing/tokenizer.h"

#include <utf8proc.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace morvex {
namespace {

using json = nlohmann::json;

bool is_whitespace(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0x85) return true;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// Control, format, private-use and surrogate code points; unassigned ones
// are kept, as the reference tokenizer keeps them.
bool is_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CS:
      return true;
    default:
      return false;
  }
}

// BERT counts every ASCII symbol as punctuation, beyond Unicode's P classes.
bool is_punctuation(char32_t c) {
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) {
    return true;
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

// The CJK blocks as BERT defines them (its own list, not a Unicode property;
// the reference starts the fifth block at U+2B920, and so do we).
bool is_chinese(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

void append_utf8(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

Result<json> read_json_member(const json& parent, const char* key) {
  if (!parent.is_object() || !parent.contains(key)) return make_error(std::string("missing \"") + key + "\"");
  return parent.at(key);
}

}  // namespace

Result<WordPieceTokenizer> WordPieceTokenizer::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error("cannot open " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return make_error("cannot read " + path.string());
  auto tokenizer = from_json(text.str());
  if (!tokenizer) return make_error(path.string() + ": " + tokenizer.error());
  return tokenizer;
}

Result<WordPieceTokenizer> WordPieceTokenizer::from_json(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return make_error("not a tokenizer.json file (invalid JSON)");

  WordPieceTokenizer t;
  try {
    auto model = read_json_member(doc, "model");
    if (!model) return make_error(model.error());
    if (model->value("type", "") != "WordPiece") return make_error("unsupported tokenizer model (not WordPiece)");
    const json& vocab = model->at("vocab");
    if (!vocab.is_object() || vocab.empty()) return make_error("the WordPiece vocabulary is empty");
    t.vocab_.reserve(vocab.size());
    for (const auto& [piece, id] : vocab.items()) t.vocab_.emplace(piece, id.get<int64_t>());
    t.continuing_prefix_ = model->value("continuing_subword_prefix", std::string("##"));
    t.max_word_chars_ = model->value("max_input_chars_per_word", size_t{100});
    auto unk = t.vocab_.find(model->value("unk_token", std::string("[UNK]")));
    if (unk == t.vocab_.end()) return make_error("the unknown token is not in the vocabulary");
    t.unk_id_ = unk->second;

    const json& normalizer = doc.value("normalizer", json());
    if (normalizer.is_null()) {
      t.clean_text_ = t.split_chinese_ = t.strip_accents_ = t.lowercase_ = false;
    } else if (normalizer.value("type", "") == "BertNormalizer") {
      t.clean_text_ = normalizer.value("clean_text", true);
      t.split_chinese_ = normalizer.value("handle_chinese_chars", true);
      t.lowercase_ = normalizer.value("lowercase", true);
      const json& strip = normalizer.value("strip_accents", json());
      t.strip_accents_ = strip.is_boolean() ? strip.get<bool>() : t.lowercase_;
    } else {
      return make_error("unsupported normalizer " + normalizer.value("type", std::string("?")));
    }

    const json& pre = doc.value("pre_tokenizer", json());
    if (pre.value("type", "") != "BertPreTokenizer") return make_error("unsupported pre-tokenizer (not BERT)");

    const json& post = doc.value("post_processor", json());
    std::string cls = "[CLS]", sep = "[SEP]";
    if (post.value("type", "") == "TemplateProcessing") {
      const json& single = post.at("single");
      if (!single.is_array() || single.size() != 3 || !single[0].contains("SpecialToken") ||
          !single[1].contains("Sequence") || !single[2].contains("SpecialToken")) {
        return make_error("unsupported post-processor template");
      }
      cls = single[0]["SpecialToken"].at("id").get<std::string>();
      sep = single[2]["SpecialToken"].at("id").get<std::string>();
    } else if (post.value("type", "") == "BertProcessing") {
      cls = post.at("cls").at(0).get<std::string>();
      sep = post.at("sep").at(0).get<std::string>();
    } else {
      return make_error("unsupported post-processor");
    }

    for (const json& added : doc.value("added_tokens", json::array())) {
      if (added.value("normalized", true)) continue;
      t.added_.push_back({added.at("content").get<std::string>(), added.at("id").get<int64_t>()});
    }
    std::stable_sort(t.added_.begin(), t.added_.end(),
                     [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });

    auto find_special = [&](const std::string& name) -> int64_t {
      for (const auto& a : t.added_) {
        if (a.content == name) return a.id;
      }
      auto it = t.vocab_.find(name);
      return it == t.vocab_.end() ? -1 : it->second;
    };
    t.cls_id_ = find_special(cls);
    t.sep_id_ = find_special(sep);
    if (t.cls_id_ < 0 || t.sep_id_ < 0) return make_error("the special tokens are not in the vocabulary");
  } catch (const json::exception& e) {
    return make_error(std::string("malformed tokenizer.json: ") + e.what());
  }
  return t;
}

std::vector<int64_t> WordPieceTokenizer::encode(std::string_view text, size_t max_tokens) const {
  max_tokens = std::max<size_t>(max_tokens, 2);
  const size_t cap = max_tokens - 1;  // [CLS] and the pieces, before [SEP]
  std::vector<int64_t> out;
  out.reserve(std::min<size_t>(max_tokens, text.size() / 3 + 8));
  out.push_back(cls_id_);

  // Added tokens ([CLS], [SEP], [MASK] ...) are matched in the raw text
  // first, as the reference does; the text between them is tokenized.
  size_t segment = 0;
  for (size_t pos = 0; pos < text.size() && out.size() < cap;) {
    const AddedToken* hit = nullptr;
    if (!added_.empty() && static_cast<unsigned char>(text[pos]) < 0x80) {
      for (const auto& a : added_) {
        if (text.substr(pos).starts_with(a.content)) {
          hit = &a;
          break;
        }
      }
    }
    if (hit == nullptr) {
      ++pos;
      continue;
    }
    encode_segment(text.substr(segment, pos - segment), cap, out);
    if (out.size() < cap) out.push_back(hit->id);
    pos += hit->content.size();
    segment = pos;
  }
  if (segment < text.size()) encode_segment(text.substr(segment), cap, out);

  if (out.size() > cap) out.resize(cap);
  out.push_back(sep_id_);
  return out;
}

void WordPieceTokenizer::encode_segment(std::string_view text, size_t cap, std::vector<int64_t>& out) const {
  std::u32string word;
  auto flush = [&] {
    if (!word.empty()) {
      encode_word(word, out);
      word.clear();
    }
  };
  // Appends one normalized character to the current word, splitting at
  // white space and punctuation.
  auto emit = [&](char32_t c) {
    if (is_whitespace(c)) {
      flush();
    } else if (is_punctuation(c)) {
      flush();
      word.push_back(c);
      flush();
    } else {
      word.push_back(c);
    }
  };

  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t pos = 0;
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  while (pos < size && out.size() < cap) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, size - pos, &cp);
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    pos += n;
    auto c = static_cast<char32_t>(cp);

    if (clean_text_) {
      if (c == 0 || c == 0xFFFD || is_control(c)) continue;
      if (is_whitespace(c)) c = ' ';
    }
    const bool isolate = split_chinese_ && is_chinese(c);
    if (isolate) flush();

    utf8proc_int32_t parts[8];
    utf8proc_ssize_t count = 1;
    parts[0] = static_cast<utf8proc_int32_t>(c);
    if (strip_accents_) {
      int boundclass = 0;
      count = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), parts, 8, UTF8PROC_DECOMPOSE, &boundclass);
      if (count < 0 || count > 8) {
        parts[0] = static_cast<utf8proc_int32_t>(c);
        count = 1;
      }
    }
    for (utf8proc_ssize_t i = 0; i < count; ++i) {
      utf8proc_int32_t p = parts[i];
      if (strip_accents_ && utf8proc_category(p) == UTF8PROC_CATEGORY_MN) continue;
      if (lowercase_) {
        // The one unconditional multi-character lower-case mapping.
        if (p == 0x130) {
          emit(U'i');
          emit(U'\u0307');
          continue;
        }
        p = utf8proc_tolower(p);
      }
      emit(static_cast<char32_t>(p));
    }
    if (isolate) flush();
  }
  flush();
}

void WordPieceTokenizer::encode_word(const std::u32string& word, std::vector<int64_t>& out) const {
  if (word.size() > max_word_chars_) {
    out.push_back(unk_id_);
    return;
  }
  std::string utf8;
  std::vector<size_t> offsets;  // byte offset of each character, and the end
  offsets.reserve(word.size() + 1);
  for (char32_t c : word) {
    offsets.push_back(utf8.size());
    append_utf8(utf8, c);
  }
  offsets.push_back(utf8.size());

  const size_t first = out.size();
  std::string candidate;
  size_t start = 0;
  while (start < word.size()) {
    size_t end = word.size();
    bool found = false;
    for (; end > start; --end) {
      candidate.clear();
      if (start > 0) candidate = continuing_prefix_;
      candidate.append(utf8, offsets[start], offsets[end] - offsets[start]);
      if (auto it = vocab_.find(candidate); it != vocab_.end()) {
        out.push_back(it->second);
        found = true;
        break;
      }
    }
    if (!found) {
      out.resize(first);
      out.push_back(unk_id_);
      return;
    }
    start = end;
  }
}

}  // namespace morvex

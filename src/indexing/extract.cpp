#include "indexing/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <utf8proc.h>
#include <zip.h>

#include "indexing/extract_worker.h"
#include "indexing/text_util.h"

namespace morvex {
namespace fs = std::filesystem;

namespace {

enum class Kind { kPlain, kPdf, kDocx, kLegacyDoc, kImage, kVideo, kOther };

Kind kind_for_key(const std::string& key) {
  static const char* const kPlain[] = {
      "c",   "h",   "md",  "ts",  "js",  "py",   "rs",   "go",   "sh",   "rb",   "kt",
      "cs",  "txt", "csv", "tsx", "jsx", "css",  "xml",  "yml",  "sql",  "cpp",  "hpp",
      "json", "html", "yaml", "toml", "java", "swift"};
  for (const char* k : kPlain)
    if (key == k) return Kind::kPlain;
  if (key == "pdf") return Kind::kPdf;
  if (key == "docx") return Kind::kDocx;
  if (key == "doc") return Kind::kLegacyDoc;
  if (key == "png" || key == "jpg" || key == "gif" || key == "jpeg" || key == "webp") return Kind::kImage;
  if (key == "mp4" || key == "mov" || key == "mkv" || key == "webm") return Kind::kVideo;
  return Kind::kOther;
}

// The extension's raw bytes, Rust-path style: none without a "." or when the
// only "." starts the name.
std::optional<std::string> raw_extension(const fs::path& path) {
  auto name = file_name_of(path);
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::string display_name(const fs::path& path, const char* fallback) {
  auto name = file_name_of(path);
  if (name && is_valid_utf8(*name)) return *name;
  return fallback;
}

std::string title_source(const fs::path& path, const char* fallback) {
  auto stem = file_stem_of(path);
  if (stem && is_valid_utf8(*stem)) return *stem;
  return display_name(path, fallback);
}

// Poppler reports problems through one process-wide callback; the mutex
// keeps one document at a time on it.
std::mutex g_poppler_mutex;
std::string g_poppler_last_error;

void capture_poppler_error(const std::string& message, void*) {
  // Poppler prefixes its category ("error: "); the user needs only the text.
  std::string_view text = message;
  if (auto colon = text.find(": "); colon != std::string_view::npos && colon < 16) text.remove_prefix(colon + 2);
  g_poppler_last_error = std::string(text);
}

std::string zip_error_text(zip_error_t* error) {
  const char* text = zip_error_strerror(error);
  return text ? text : "unknown error";
}

}  // namespace

std::optional<std::string> file_name_of(const fs::path& path) {
  std::string s = path.native();
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    auto slash = s.rfind('/');
    std::string last = slash == std::string::npos ? s : s.substr(slash + 1);
    if (last == "." && slash != std::string::npos && slash > 0) {
      s.resize(slash);
      continue;
    }
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    return last;
  }
}

std::optional<std::string> file_stem_of(const fs::path& path) {
  auto name = file_name_of(path);
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name->substr(0, dot);
}

std::optional<std::string> extension_key(const fs::path& path) {
  auto ext = raw_extension(path);
  if (!ext) return std::nullopt;
  if (!is_valid_utf8(*ext)) return std::string();
  return unicode_lowercase(*ext);
}

std::optional<std::string> mime_for_path(const fs::path& path) {
  auto ext = raw_extension(path);
  if (!ext || !is_valid_utf8(*ext)) return std::nullopt;
  std::string key = unicode_lowercase(*ext);
  if (key == "md") return "text/markdown";
  if (key == "txt") return "text/plain";
  if (key == "pdf") return "application/pdf";
  if (key == "png") return "image/png";
  if (key == "jpg" || key == "jpeg") return "image/jpeg";
  if (key == "mp4") return "video/mp4";
  if (key == "docx") return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  return "application/octet-stream";
}

std::string too_large_text(uint64_t limit) {
  return "File is too large to index (over " + std::to_string(limit >> 20) + " MB)";
}

Result<std::string> read_file_bytes(const fs::path& path, uint64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(os_error_text(errno));
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > limit) {
      ::close(fd);
      return make_error(too_large_text(limit));
    }
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[1 << 16];
  for (;;) {
    // A file that grows while it is read is cut off at the same limit.
    if (data.size() > limit) {
      ::close(fd);
      return make_error(too_large_text(limit));
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return make_error(os_error_text(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<std::string> read_utf8_file(const fs::path& path) {
  auto bytes = read_file_bytes(path, kMaxTextFileBytes);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return make_error(kInvalidUtf8Text);
  return bytes;
}

std::string clean_pdf_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = trim_white_space(text.substr(start, end - start));
    if (!line.empty()) {
      if (!out.empty()) out.push_back('\n');
      out.append(line);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string strip_docx_markup(std::string_view xml) {
  std::string out;
  out.reserve(xml.size() / 4);
  bool in_tag = false;
  bool after_separator = true;
  size_t pos = 0;
  while (pos < xml.size()) {
    char32_t c = static_cast<unsigned char>(xml[pos]);
    size_t n = 1;
    if (c >= 0x80) {
      utf8proc_int32_t cp = 0;
      auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(xml.data() + pos),
                                  static_cast<utf8proc_ssize_t>(xml.size() - pos), &cp);
      if (len > 0) {
        c = static_cast<char32_t>(cp);
        n = static_cast<size_t>(len);
      }
    }
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
      if (!after_separator) {
        out.push_back('\n');
        after_separator = true;
      }
    } else if (in_tag) {
      // markup
    } else if (is_white_space(c)) {
      if (!after_separator) {
        out.push_back(' ');
        after_separator = true;
      }
    } else {
      out.append(xml.substr(pos, n));
      after_separator = false;
    }
    pos += n;
  }
  return out;
}

std::string title_words(std::string_view stem) {
  std::string out(stem);
  for (char& c : out)
    if (c == '-' || c == '_') c = ' ';
  return out;
}

Result<std::string> extract_pdf_text_in_process(const fs::path& path) {
  auto bytes = read_file_bytes(path, kMaxDocumentFileBytes);
  if (!bytes) return bytes;
  if (bytes->size() > static_cast<size_t>(INT32_MAX)) return make_error("PDF is too large to open");

  std::string raw;
  {
    std::lock_guard<std::mutex> lock(g_poppler_mutex);
    g_poppler_last_error.clear();
    poppler::set_debug_error_function(capture_poppler_error, nullptr);
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes->data(), static_cast<int>(bytes->size())));
    if (!doc) {
      std::string detail = g_poppler_last_error;
      return make_error(detail.empty() ? "Could not read PDF: the file is damaged or not a PDF"
                                       : "Could not read PDF: " + detail);
    }
    if (doc->is_locked()) return make_error("Could not read PDF: it is password-protected");
    int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) continue;
      auto utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      raw.append(utf8.data(), utf8.size());
      raw.push_back('\n');
    }
  }
  std::string text = clean_pdf_lines(raw);
  if (trim_white_space(text).size() < 8) return make_error(kPdfNoTextText);
  return text;
}

Result<std::string> docx_text_in_process(const fs::path& path) {
  auto bytes = read_file_bytes(path, kMaxDocumentFileBytes);
  if (!bytes) return bytes;

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &error);
  if (!source) {
    std::string text = "Invalid DOCX: " + zip_error_text(&error);
    zip_error_fini(&error);
    return make_error(text);
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    zip_source_free(source);
    std::string text = "Invalid DOCX: " + zip_error_text(&error);
    zip_error_fini(&error);
    return make_error(text);
  }
  zip_error_fini(&error);
  std::unique_ptr<zip_t, void (*)(zip_t*)> holder(archive, [](zip_t* z) { zip_discard(z); });

  zip_int64_t index = zip_name_locate(archive, "word/document.xml", 0);
  if (index < 0) return make_error(kDocxMissingText);
  zip_file_t* entry = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
  if (!entry) return make_error("Could not read DOCX: " + zip_error_text(zip_get_error(archive)));
  std::string xml;
  char buf[1 << 16];
  for (;;) {
    zip_int64_t n = zip_fread(entry, buf, sizeof buf);
    if (n < 0) {
      std::string text = "Could not read DOCX: " + zip_error_text(zip_file_get_error(entry));
      zip_fclose(entry);
      return make_error(text);
    }
    if (n == 0) break;
    xml.append(buf, static_cast<size_t>(n));
    // A small archive can inflate to any size.
    if (xml.size() > kMaxTextFileBytes * 4) {
      zip_fclose(entry);
      return make_error("Could not read DOCX: its text is too large to index");
    }
  }
  zip_fclose(entry);
  if (!is_valid_utf8(xml)) return make_error(std::string("Could not read DOCX: ") + kInvalidUtf8Text);

  std::string text = strip_docx_markup(xml);
  if (trim_white_space(text).empty()) return make_error(kDocxNoTextText);
  return text;
}

namespace {

// Checked here too, so an oversized document costs no helper round trip.
Status document_size_ok(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > kMaxDocumentFileBytes)
    return make_error(too_large_text(kMaxDocumentFileBytes));
  return {};
}

}  // namespace

Result<std::string> extract_pdf_text(const fs::path& path) {
  if (auto s = document_size_ok(path); !s) return std::move(s).take_error();
  return run_extract_job(ExtractJob::kPdf, path);
}

Result<std::string> docx_text(const fs::path& path) {
  if (auto s = document_size_ok(path); !s) return std::move(s).take_error();
  return run_extract_job(ExtractJob::kDocx, path);
}

Result<std::string> image_metadata_text(const fs::path& path) {
  std::string name = display_name(path, "image");
  std::string words = title_words(title_source(path, "image"));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return make_error(os_error_text(errno));
  return "Image file: " + name + "\nTitle words: " + words + "\nSize: " + std::to_string(st.st_size) +
         " bytes\nLocal desktop indexes filename and metadata for search. Richer vision captions need "
         "Pro cloud or a future on-device vision model.";
}

std::string video_metadata_text(const fs::path& path) {
  std::string name = display_name(path, "video");
  std::string words = title_words(title_source(path, "video"));
  return "Video file: " + name + "\nTitle words: " + words +
         "\nLocal desktop indexes the filename for search. Full transcripts (Whisper) ship in a later "
         "build or via Pro cloud processing.";
}

Result<std::string> extract_text(const fs::path& path) {
  std::string key = extension_key(path).value_or("");
  switch (kind_for_key(key)) {
    case Kind::kPlain:
      return read_utf8_file(path);
    case Kind::kPdf:
      return extract_pdf_text(path);
    case Kind::kDocx:
      return docx_text(path);
    case Kind::kLegacyDoc:
      return make_error(kLegacyDocText);
    case Kind::kImage:
      return image_metadata_text(path);
    case Kind::kVideo:
      return video_metadata_text(path);
    case Kind::kOther:
      break;
  }
  auto text = read_utf8_file(path);
  if (!text) {
    if (text.error().starts_with("File is too large")) return text;
    return make_error("Unsupported file type: " + key);
  }
  return text;
}

}  // namespace morvex

// The document parsers on Poppler and libzip (see indexing/document_parsers.h).
#include "indexing/poppler_libzip_parsers.h"

#include <memory>
#include <mutex>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <zip.h>

#include "indexing/document_parsers.h"
#include "indexing/file_read.h"
#include "indexing/text_util.h"

namespace morvex {

namespace {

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

Result<std::string> poppler_pdf_text(int fd) {
  auto bytes = read_whole_file(fd, kMaxDocumentFileBytes);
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

Result<std::string> libzip_docx_text(int fd) {
  auto bytes = read_whole_file(fd, kMaxDocumentFileBytes);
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

constexpr DocumentParserFunctions kParsers{poppler_pdf_text, libzip_docx_text};

// Linked into a program, the parsers are used in place of the module.
const bool kRegistered = [] {
  use_linked_document_parsers(&kParsers);
  return true;
}();

}  // namespace

const DocumentParserFunctions* poppler_libzip_parsers() { return &kParsers; }

}  // namespace morvex

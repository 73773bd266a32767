// The platform's file dialogs: pick one folder, pick several files. Calls
// block the calling worker thread until the user closes the dialog; the
// dialog itself runs from the UI thread, which stays responsive.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/vault_files.h"

namespace morvex {

// One answer of a dialog: a plain file-system path or a URL naming one.
struct DialogItem {
  enum class Kind { Path, Url };
  Kind kind = Kind::Path;
  std::string value;

  static DialogItem path(std::string p) { return {Kind::Path, std::move(p)}; }
  static DialogItem url(std::string u) { return {Kind::Url, std::move(u)}; }
  bool operator==(const DialogItem&) const = default;
};

// The file-system path a dialog answer names; a URL naming no local path
// becomes a path whose text is the URL.
inline std::filesystem::path dialog_file_path(const DialogItem& item) {
  if (item.kind == DialogItem::Kind::Path) return std::filesystem::path(item.value);
  return file_url_path(item.value);
}

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // Nothing when the user cancels. Never call from the UI thread.
  virtual std::optional<DialogItem> pick_folder(const std::string& title) = 0;
  virtual std::optional<std::vector<DialogItem>> pick_files(const std::string& title) = 0;
};

// The process-wide dialogs (the platform's by default); tests may replace them.
std::shared_ptr<FileDialogs> file_dialogs();
void set_file_dialogs(std::shared_ptr<FileDialogs> dialogs);

}  // namespace morvex

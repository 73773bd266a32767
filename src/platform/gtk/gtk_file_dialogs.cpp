// File dialogs through GtkFileChooserNative (the desktop portal when one
// runs, GTK's own dialog otherwise). The dialog is created on the UI thread
// and runs without blocking it; the calling worker waits for the answer.
#include <gtk/gtk.h>

#include <future>
#include <mutex>

#include "platform/dialogs.h"
#include "util/diagnostics.h"

namespace morvex {
namespace {

using Answer = std::optional<std::vector<DialogItem>>;

struct DialogRequest {
  std::string title;
  GtkFileChooserAction action;
  bool multiple;
  std::promise<Answer> answer;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<DialogRequest*>(data);
  Answer answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<DialogItem> items;
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = files; it; it = it->next) {
      GFile* file = G_FILE(it->data);
      if (gchar* path = g_file_get_path(file)) {
        items.push_back(DialogItem::path(path));
        g_free(path);
      } else if (gchar* uri = g_file_get_uri(file)) {
        items.push_back(DialogItem::url(uri));
        g_free(uri);
      }
    }
    g_slist_free_full(files, g_object_unref);
    answer = std::move(items);
  }
  request->answer.set_value(std::move(answer));
  delete request;
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);
}

gboolean start_dialog(gpointer data) {
  auto* request = static_cast<DialogRequest*>(data);
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(request->title.c_str(), nullptr, request->action, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), request->multiple);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

class GtkFileDialogs final : public FileDialogs {
 public:
  std::optional<DialogItem> pick_folder(const std::string& title) override {
    auto items = run(title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false);
    if (!items || items->empty()) return std::nullopt;
    return std::move(items->front());
  }

  std::optional<std::vector<DialogItem>> pick_files(const std::string& title) override {
    return run(title, GTK_FILE_CHOOSER_ACTION_OPEN, true);
  }

 private:
  Answer run(const std::string& title, GtkFileChooserAction action, bool multiple) {
    // Waiting on the UI thread for a dialog that the UI thread must run
    // would never end.
    if (g_main_context_is_owner(g_main_context_default())) {
      log_line("[dialogs] ", "a file dialog was asked for on the UI thread");
      return std::nullopt;
    }
    auto* request = new DialogRequest{title, action, multiple, {}};
    auto answer = request->answer.get_future();
    g_main_context_invoke(nullptr, start_dialog, request);
    return answer.get();
  }
};

std::mutex g_dialogs_mutex;
std::shared_ptr<FileDialogs> g_dialogs;  // guarded by g_dialogs_mutex

}  // namespace

std::shared_ptr<FileDialogs> file_dialogs() {
  std::lock_guard<std::mutex> lock(g_dialogs_mutex);
  if (!g_dialogs) g_dialogs = std::make_shared<GtkFileDialogs>();
  return g_dialogs;
}

void set_file_dialogs(std::shared_ptr<FileDialogs> dialogs) {
  std::lock_guard<std::mutex> lock(g_dialogs_mutex);
  g_dialogs = std::move(dialogs);
}

}  // namespace morvex

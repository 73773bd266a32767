/*
 * Answers the framework's "plugin:group|name" commands for one GTK window, and `handle` returns
 * false for any command it does not answer. The dialog commands build a GTK dialog on the calling
 * thread, keep the responder on the heap and answer from the dialog's response signal. The opener
 * and shell commands check the URL scope and then do the opening in a task from `env_.spawn`.
 * Store commands and "resources|close" run on a one-thread worker and share one `Stores` object.
 * That object's mutex guards the in-memory data, and the JSON files below the store folder are
 * read and written without following links.
 */
#include "platform/gtk/plugin_commands.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/gtk/plugin_args.h"
#include "platform/gtk/worker_pool.h"

namespace morvex {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;


// True only when the key holds the boolean true; a string "true" or the number 1 counts as false,
// as does a non-object.
bool flag(const json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// ---- dialogs: created on the UI thread, answered from their response ----

void add_filters(GtkFileChooser* chooser, const json& options) {
  // Each entry of `options.filters` that has an `extensions` array becomes one GTK filter, added
  // in the order given; other entries are skipped.
  if (!options.is_object() || !options.contains("filters") || !options["filters"].is_array()) return;
  for (const auto& f : options["filters"]) {
    if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    std::string name = f.contains("name") && f["name"].is_string() ? f["name"].get<std::string>() : "";
    gtk_file_filter_set_name(filter, name.c_str());
    for (const auto& ext : f["extensions"]) {
      if (!ext.is_string()) continue;
      // For example, "png" becomes "*.png", while "*" stays "*" so that it matches every file
      // rather than only names with a dot.
      std::string pattern = ext.get<std::string>() == "*" ? "*" : "*." + ext.get<std::string>();
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// One is allocated per file dialog and passed as the signal's data. It keeps the responder alive
// until the response handler answers, then that handler deletes it.
struct FileDialogCall {
  std::shared_ptr<Responder> responder;
  bool multiple = false;
};

// Any response other than accept, such as cancel or closing the window, resolves with null. A
// chosen file with no local path falls back to its URI, and one with neither is dropped.
void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<FileDialogCall*>(data);
  if (response != GTK_RESPONSE_ACCEPT) {
    call->responder->resolve("null");
  } else {
    json paths = json::array();
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = files; it != nullptr; it = it->next) {
      gchar* path = g_file_get_path(G_FILE(it->data));
      gchar* text = path != nullptr ? path : g_file_get_uri(G_FILE(it->data));
      if (text != nullptr) paths.push_back(text);
      // Frees whichever of the path or the URI was used; when the path was null there is nothing
      // else to free.
      g_free(text);
    }
    g_slist_free_full(files, g_object_unref);
    if (call->multiple) {
      call->responder->resolve(dump_json(paths));
    } else {
      // In single mode the answer is the first chosen path as a JSON string, or null when none
      // could be read.
      call->responder->resolve(paths.empty() ? "null" : dump_json(paths[0]));
    }
  }
  // The call data and the reference returned by gtk_file_chooser_native_new are both released
  // here, so the response must arrive exactly once per dialog.
  delete call;
  g_object_unref(dialog);
}

void file_dialog(GtkFileChooserAction action, const json& options, GtkWindow* parent,
                 const std::shared_ptr<Responder>& responder) {
  std::string title;
  if (options.is_object() && options.contains("title") && options["title"].is_string()) {
    title = options["title"].get<std::string>();
  }
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // Only opening files or folders can pick several; a save dialog always picks one.
  bool multiple = action == GTK_FILE_CHOOSER_ACTION_OPEN || action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                      ? flag(options, "multiple")
                      : false;
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // An existing folder becomes the current folder. Otherwise a save dialog splits the path:
  // "/home/u/notes.txt" gives folder "/home/u" and proposed name "notes.txt". An open dialog
  // preselects the path itself. An error while checking counts as "not a folder".
  if (options.is_object() && options.contains("defaultPath") && options["defaultPath"].is_string()) {
    std::filesystem::path path = options["defaultPath"].get<std::string>();
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      if (path.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    }
  }
  add_filters(chooser, options);
  // Ownership of `call` passes to on_file_dialog_response; showing the dialog returns at once and
  // the answer comes later.
  auto* call = new FileDialogCall{responder, multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void message_dialog(const std::string& message, const json& args, GtkWindow* parent,
                    const std::shared_ptr<Responder>& responder) {
  std::string kind = args.contains("kind") && args["kind"].is_string() ? args["kind"].get<std::string>() : "";
  // Any kind other than "warning" or "error", or no kind at all, gives an information dialog.
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                        : kind == "error" ? GTK_MESSAGE_ERROR
                                          : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             type,
                                             GTK_BUTTONS_NONE, "%s", message.c_str());
  std::string ok = "Ok";
  // "okLabel" is read after "okButtonLabel", so when both are given "okLabel" wins; with neither
  // the button reads "Ok".
  for (const char* key : {"okButtonLabel", "okLabel"}) {
    if (args.contains(key) && args[key].is_string()) ok = args[key].get<std::string>();
  }
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), GTK_RESPONSE_OK);
  if (args.contains("title") && args["title"].is_string()) {
    gtk_window_set_title(GTK_WINDOW(dialog), args["title"].get<std::string>().c_str());
  }
  // A heap copy of the responder keeps it alive until the response handler resolves and deletes
  // it.
  auto* held = new std::shared_ptr<Responder>(responder);
  // The label is stored on the dialog so the handler can answer with it; g_free releases it when
  // the dialog is destroyed.
  g_object_set_data_full(G_OBJECT(dialog), "morvex-ok", g_strdup(ok.c_str()), g_free);
  // The unary plus turns the captureless lambda into a plain function pointer for G_CALLBACK. Only
  // the OK button answers with its label; any other response, including closing the window,
  // answers "Cancel".
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* r = static_cast<std::shared_ptr<Responder>*>(data);
                     const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(d), "morvex-ok"));
                     (*r)->resolve(dump_json(json(response == GTK_RESPONSE_OK ? label : "Cancel")));
                     delete r;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   held);
  gtk_widget_show_all(dialog);
}

// ---- opener ----

std::string file_uri(const std::filesystem::path& path) {
  // Failure, for instance on a relative path, yields an empty string instead of an error.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri != nullptr ? uri : "";
  g_free(uri);
  return out;
}

// The file manager's own "show this item" over the session bus; else the
// folder itself is opened.
Status reveal_items(const std::vector<std::filesystem::path>& paths,
                    const std::function<Status(const std::string&)>& open_url) {
  GError* error = nullptr;
  // If the session bus or the ShowItems call fails, the folder holding the first path is opened
  // through `open_url` instead, so `paths` must not be empty.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus != nullptr) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& p : paths) g_variant_builder_add(&uris, "s", file_uri(p).c_str());
    // Sends every path as a file URI with an empty startup id and waits up to 10 seconds for the
    // reply.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    g_object_unref(bus);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return {};
    }
  }
  if (error != nullptr) g_error_free(error);
  return open_url(file_uri(paths.front().parent_path()));
}

// ---- store ----
//
// A store's file lies below the store folder: every folder on the way is
// opened without following a link, and only a regular file is read or
// replaced, so neither a planted link nor a FIFO or device is ever used.

class Fd {
 public:
  // Owns one descriptor and closes it on destruction or reassignment; -1 means none. Declaring the
  // move operations leaves it without copy operations.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it, so the caller can close it itself and check the
  // result.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Turns an errno value into its message text.
std::string os_text(int error) { return std::error_code(error, std::generic_category()).message(); }

struct StoreFile {
  std::filesystem::path dir;       // the store folder
  std::filesystem::path relative;  // checked: no "..", ".", empty or absolute part
  std::filesystem::path full() const { return dir / relative; }
};

Error link_refused(const StoreFile& file) {
  return make_error("the store path " + file.relative.string() +
                    " goes through a link, which the store does not follow");
}

// True only when `name` exists in `dir` and is itself a symbolic link. It is used after an open
// fails, to tell a refused link apart from other errors.
bool is_link_at(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The folder holding the file, or an invalid Fd when a folder on the way
// does not exist (and `create` is false).
Result<Fd> open_store_parent(const StoreFile& file, bool create) {
  // With `create`, the store folder itself is made with create_directories and opened as an
  // ordinary path. The no-follow rule starts with the folders below it.
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(file.dir, ec);
    if (ec) return make_error("cannot create " + file.dir.string() + ": " + ec.message());
  }
  Fd dir(::open(file.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    int error = errno;
    // A missing store folder when not creating gives an invalid Fd, which callers read as "no
    // file" rather than as an error.
    if (error == ENOENT && !create) return Fd();
    return make_error("cannot open " + file.dir.string() + ": " + os_text(error));
  }
  std::vector<std::string> folders;
  // For "a/b/s.json" the walk opens "a" and then "b" relative to the previous folder; for "s.json"
  // there are no parts and the store folder itself is returned.
  for (const auto& part : file.relative.parent_path()) folders.push_back(part.string());
  for (const auto& name : folders) {
    Fd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid() && errno == ENOENT) {
      if (!create) return Fd();
      // EEXIST is accepted in case the folder appeared between the failed open and mkdirat; the
      // folder is then opened again under the same no-follow rule.
      if (::mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        return make_error("cannot create a folder for " + file.full().string() + ": " + os_text(errno));
      }
      next = Fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next.valid()) {
      int error = errno;
      // The errno of the failed open is kept before is_link_at can overwrite it.
      if (is_link_at(dir.get(), name.c_str())) return link_refused(file);
      return make_error("cannot open the folder of " + file.full().string() + ": " + os_text(error));
    }
    // Moving over `dir` closes the folder one level up.
    dir = std::move(next);
  }
  return dir;
}

// The file's text; none when it does not exist.
Result<std::optional<std::string>> read_store_text(const StoreFile& file) {
  auto parent = open_store_parent(file, false);
  if (!parent) return std::move(parent).take_error();
  if (!parent->valid()) return std::optional<std::string>();
  const std::string name = file.relative.filename().string();
  // Non-blocking: opening a FIFO must not wait for a writer.
  Fd fd(::openat(parent->get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    int error = errno;
    if (error == ENOENT) return std::optional<std::string>();
    if (error == ELOOP || is_link_at(parent->get(), name.c_str())) return link_refused(file);
    return make_error("cannot read the store file " + file.full().string() + ": " + os_text(error));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return make_error("cannot read the store file " + file.full().string() + ": " + os_text(errno));
  }
  // A FIFO, device or folder opened without blocking is refused here before any read.
  if (!S_ISREG(st.st_mode)) {
    return make_error("the store file " + file.full().string() + " is not a regular file");
  }
  std::string text;
  char buffer[65536];
  // Reads until end of file and retries when a signal interrupts. An empty file gives an empty
  // text, which is not the same as a missing one.
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error("cannot read the store file " + file.full().string() + ": " + os_text(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

Result<std::optional<ordered_json>> read_store_file(const StoreFile& file) {
  auto text = read_store_text(file);
  if (!text) return std::move(text).take_error();
  if (!*text) return std::optional<ordered_json>();
  // Parsing without exceptions turns malformed text into a discarded value, which is not an
  // object. So bad JSON, an empty file and a non-object all end in the same error. ordered_json
  // keeps the file's key order.
  ordered_json value = ordered_json::parse(**text, nullptr, false);
  if (!value.is_object()) {
    return make_error("the store file " + file.full().string() + " does not hold a JSON object");
  }
  return std::optional<ordered_json>(std::move(value));
}

// Loops over partial writes; a write of zero bytes sets EIO so the caller still finds a reason in
// errno.
bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Written beside and renamed over, so a crash leaves the old file whole.
Status write_store_file(const StoreFile& file, const std::string& text) {
  auto parent = open_store_parent(file, true);
  if (!parent) return std::move(parent).take_error();
  const std::string name = file.relative.filename().string();
  // A new file gets 0600, and an existing one keeps its permission bits. An existing link or
  // non-regular file is refused before anything is written.
  mode_t mode = 0600;
  struct stat old {};
  if (::fstatat(parent->get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(old.st_mode)) return link_refused(file);
    if (!S_ISREG(old.st_mode)) {
      return make_error("the store file " + file.full().string() + " is not a regular file");
    }
    mode = old.st_mode & 07777;
  }
  static std::atomic<uint64_t> serial{0};
  // The temporary name is unique within the process, e.g. "s.json.tmp-1234-7"; the counter is
  // shared by every call.
  const std::string temp = name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  // O_EXCL makes the open fail when that name already exists, rather than reusing or following it.
  Fd out(::openat(parent->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out.valid()) return make_error("cannot write " + file.full().string() + ": " + os_text(errno));
  int error = 0;
  // fchmod sets the mode exactly, since the mode given to openat is reduced by the umask. fsync
  // runs before the rename so that the renamed file already holds the text.
  if (::fchmod(out.get(), mode) != 0 || !write_all(out.get(), text) || ::fsync(out.get()) != 0) error = errno;
  if (error == 0 && ::close(out.release()) != 0) error = errno;
  // The rename replaces the old file within the same folder in one step. On any earlier failure
  // the temporary file is removed and the old file is left untouched.
  if (error == 0 && ::renameat(parent->get(), temp.c_str(), parent->get(), name.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlinkat(parent->get(), temp.c_str(), 0);
    return make_error("cannot write " + file.full().string() + ": " + os_text(error));
  }
  return {};
}

// `defaults` is the target of "reset" and the starting data when the file does not exist; `data`
// is the in-memory copy that the commands read and change.
struct Store {
  StoreFile file;
  ordered_json defaults = ordered_json::object();
  ordered_json data = ordered_json::object();
};

// A store's path names a file below the store folder, nothing outside it.
Result<StoreFile> store_file(const std::filesystem::path& dir, const std::string& path) {
  std::filesystem::path relative(path);
  bool ok = !path.empty() && relative.is_relative() && path.find('\0') == std::string::npos &&
            relative.has_filename();
  for (const auto& part : relative) {
    if (part == ".." || part == "." || part.empty()) ok = false;
  }
  if (!ok) return make_error("invalid store path " + path);
  return StoreFile{dir, relative};
}

}  // namespace

// Shared through a shared_ptr with the worker's tasks. `by_file` maps a full path to its id, so
// loading the same file twice returns the same id. Ids start at 1 and are never reused.
struct PluginCommands::Stores {
  std::mutex mutex;  // guards the maps, next_rid and each store's data; never held over file I/O
  std::map<uint64_t, std::shared_ptr<Store>> by_rid;
  std::map<std::filesystem::path, uint64_t> by_file;
  uint64_t next_rid = 1;
  // Calls handed to the store's worker and not yet answered.
  std::atomic<size_t> waiting{0};
};

// Any deny match refuses the URL before allow is looked at, and no allow match refuses it too, so
// an empty allow list refuses every URL. With flags 0, '*' also matches '/'.
bool url_in_scope(const UrlScope& scope, const std::string& url) {
  for (const auto& deny : scope.deny) {
    if (fnmatch(deny.c_str(), url.c_str(), 0) == 0) return false;
  }
  for (const auto& allow : scope.allow) {
    if (fnmatch(allow.c_str(), url.c_str(), 0) == 0) return true;
  }
  return false;
}

// The one-thread pool puts the store calls in a single line, one after another.
PluginCommands::PluginCommands(PluginEnv env)
    : env_(std::move(env)),
      stores_(std::make_shared<Stores>()),
      store_worker_(std::make_unique<WorkerPool>(1)) {}
PluginCommands::~PluginCommands() = default;

namespace {

// More store calls than this waiting for the store's worker are refused:
// a file that never answers must not pile up calls without end.
constexpr size_t kMaxWaitingStoreCalls = 32;

// The id must be an unsigned number. The shared_ptr copy keeps the store alive for this call even
// if it is closed meanwhile.
Result<std::shared_ptr<Store>> find_store(PluginCommands::Stores& stores, const PluginArgs& args) {
  auto rid = args.rid();
  if (!rid) return std::move(rid).take_error();
  std::lock_guard lock(stores.mutex);
  auto it = stores.by_rid.find(*rid);
  if (it == stores.by_rid.end()) return make_error("resource id " + std::to_string(*rid) + " is invalid");
  return it->second;
}

// The calls that only read or change the data in memory; `to_write` receives
// the text to store when the data changed. Under the stores' mutex.
Result<ordered_json> apply_store_command(const std::string& name, Store& store, const PluginArgs& args,
                                         std::optional<std::string>& to_write) {
  // Serialises the data while the caller holds the lock, so the text matches the data at the
  // moment of this change; the call then answers null.
  auto changed = [&]() -> Result<ordered_json> {
    to_write = dump_json(store.data);
    return ordered_json(nullptr);
  };
  if (name == "set") {
    auto key = args.text("key");
    if (!key) return std::move(key).take_error();
    const json* value = args.find("value");
    // A missing or null value is stored as null. The round trip through text turns the json value
    // into an ordered_json.
    store.data[*key] = value != nullptr ? ordered_json::parse(dump_json(*value)) : ordered_json(nullptr);
    return changed();
  }
  if (name == "get") {
    auto key = args.text("key");
    if (!key) return std::move(key).take_error();
    auto it = store.data.find(*key);
    // The answer is [value, found], so a stored null gives [null, true] and a missing key gives
    // [null, false].
    if (it == store.data.end()) return ordered_json::array({nullptr, false});
    return ordered_json::array({*it, true});
  }
  if (name == "has") {
    auto key = args.text("key");
    if (!key) return std::move(key).take_error();
    return ordered_json(store.data.contains(*key));
  }
  if (name == "delete") {
    auto key = args.text("key");
    if (!key) return std::move(key).take_error();
    bool removed = store.data.erase(*key) > 0;
    // A write follows only when a key was really removed.
    if (removed) (void)changed();
    return ordered_json(removed);
  }
  if (name == "clear") {
    store.data = ordered_json::object();
    return changed();
  }
  if (name == "reset") {
    store.data = store.defaults;
    return changed();
  }
  // Entries come in the data's insertion order, which ordered_json keeps.
  if (name == "keys" || name == "values" || name == "entries") {
    ordered_json out = ordered_json::array();
    for (auto it = store.data.begin(); it != store.data.end(); ++it) {
      if (name == "keys") out.push_back(it.key());
      if (name == "values") out.push_back(it.value());
      if (name == "entries") out.push_back(ordered_json::array({it.key(), it.value()}));
    }
    return out;
  }
  if (name == "length") return ordered_json(store.data.size());
  // Writes the current data even when nothing changed.
  if (name == "save") return changed();
  return make_error("Command plugin:store|" + name + " not found");
}

// Bodies over one open store. The calls take turns on the store's one
// worker, so a write's text is never older than the one before it.
Result<ordered_json> store_command(const std::string& name, PluginCommands::Stores& stores,
                                   const PluginArgs& args) {
  auto found = find_store(stores, args);
  if (!found) return std::move(found).take_error();
  const std::shared_ptr<Store>& store = *found;
  // The file is read without the lock. A missing file gives an empty object, not the defaults, and
  // the data is then replaced under the lock.
  if (name == "reload") {
    auto data = read_store_file(store->file);
    if (!data) return std::move(data).take_error();
    std::lock_guard lock(stores.mutex);
    store->data = data->value_or(ordered_json::object());
    return ordered_json(nullptr);
  }
  std::optional<std::string> to_write;
  // The lock covers only the change in memory, and the file is written after it is released. A
  // failed write fails the call even though the memory already holds the change.
  Result<ordered_json> answer = [&] {
    std::lock_guard lock(stores.mutex);
    return apply_store_command(name, *store, args, to_write);
  }();
  if (answer && to_write) {
    if (Status s = write_store_file(store->file, *to_write); !s) return std::move(s).take_error();
  }
  return answer;
}

// The page's resources are its open stores: closing one forgets it, so a
// later load reads its file afresh.
Result<ordered_json> close_resource(PluginCommands::Stores& stores, const PluginArgs& args) {
  // Removes the store from both maps. A call that already holds the store keeps it until that call
  // ends.
  auto rid = args.rid();
  if (!rid) return std::move(rid).take_error();
  std::lock_guard lock(stores.mutex);
  auto it = stores.by_rid.find(*rid);
  if (it == stores.by_rid.end()) return make_error("resource id " + std::to_string(*rid) + " is invalid");
  stores.by_file.erase(it->second->file.full());
  stores.by_rid.erase(it);
  return ordered_json(nullptr);
}

Result<ordered_json> open_store(const std::string& name, PluginCommands::Stores& stores,
                                const PluginArgs& args, const std::filesystem::path& dir) {
  auto path = args.text("path");
  if (!path) return std::move(path).take_error();
  auto file = store_file(dir, *path);
  if (!file) return std::move(file).take_error();
  // The full path is the key, so two spellings of the same relative path within the rules map to
  // the same store.
  const std::filesystem::path key = file->full();
  {
    std::lock_guard lock(stores.mutex);
    if (auto it = stores.by_file.find(key); it != stores.by_file.end()) return ordered_json(it->second);
  }
  // "get_store" only looks up an open store and answers null for an unopened one, never reading
  // the file.
  if (name == "get_store") return ordered_json(nullptr);

  auto store = std::make_shared<Store>();
  store->file = *file;
  if (const json* options = args.find("options"); options != nullptr && options->is_object() &&
                                                  options->contains("defaults") &&
                                                  (*options)["defaults"].is_object()) {
    store->defaults = ordered_json::parse(dump_json((*options)["defaults"]));
  }
  // A missing file starts from the defaults. A failed read or a non-object file fails the load,
  // and nothing is registered.
  auto data = read_store_file(*file);
  if (!data) return std::move(data).take_error();
  store->data = *data ? std::move(**data) : store->defaults;

  std::lock_guard lock(stores.mutex);
  // Checked again under the lock before inserting, so one file never receives two ids.
  if (auto it = stores.by_file.find(key); it != stores.by_file.end()) return ordered_json(it->second);
  uint64_t rid = stores.next_rid++;
  stores.by_rid[rid] = store;
  stores.by_file[key] = rid;
  return ordered_json(rid);
}

}  // namespace

// For "plugin:store|set", `group` is "store" and `name` is "set". Because the text starts with
// "plugin:", the bar lies at index 7 or later. A true result means the responder will be answered,
// either now or later.
bool PluginCommands::handle(const std::string& cmd, const json& args, GtkWindow* parent,
                            const std::shared_ptr<Responder>& responder) {
  auto bar = cmd.find('|');
  if (!cmd.starts_with("plugin:") || bar == std::string::npos) return false;
  const std::string group = cmd.substr(7, bar - 7);
  const std::string name = cmd.substr(bar + 1);
  PluginArgs reader(name, args);
  // Rejects at once and reports the command as handled.
  auto fail = [&](const std::string& text) {
    responder->reject(text);
    return true;
  };

  if (group == "dialog" && name == "message") {
    auto message = reader.text("message");
    if (!message) return fail(message.error());
    message_dialog(*message, args.is_object() ? args : json::object(), parent, responder);
    return true;
  }
  if (group == "dialog" && (name == "open" || name == "save")) {
    json options = args.is_object() && args.contains("options") ? args["options"] : json::object();
    // "save" gives a save dialog; otherwise `options.directory` being true picks folders, else
    // files.
    GtkFileChooserAction action = name == "save"                 ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : flag(options, "directory") ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                               : GTK_FILE_CHOOSER_ACTION_OPEN;
    file_dialog(action, options, parent, responder);
    return true;
  }

  if ((group == "opener" && name == "open_url") || (group == "shell" && name == "open")) {
    // The shell form takes its target from "path", the opener form from "url".
    auto url = reader.text(group == "shell" ? "path" : "url");
    if (!url) return fail(url.error());
    if (group == "shell" && reader.find("with") != nullptr) {
      return fail("Opening with a named program is not available");
    }
    if (!url_in_scope(env_.opener_scope, *url)) {
      return fail("Not allowed to open url " + *url);
    }
    // The handler and the URL are copied into the task, which answers the responder itself; with
    // no handler the call is rejected.
    env_.spawn([open = env_.open_url, url = *url, responder] {
      Status s = open ? open(url) : Status(make_error("no URL handler"));
      if (s) {
        responder->resolve("null");
      } else {
        responder->reject(s.error());
      }
    });
    return true;
  }
  if (group == "opener" && name == "reveal_item_in_dir") {
    std::vector<std::filesystem::path> paths;
    // A "paths" array is preferred, with its non-string entries skipped; otherwise a single "path"
    // is used. With neither, the call is refused as missing "paths".
    if (const json* list = reader.find("paths"); list != nullptr && list->is_array()) {
      for (const auto& p : *list) {
        if (p.is_string()) paths.emplace_back(p.get<std::string>());
      }
    } else if (auto one = reader.text("path")) {
      paths.emplace_back(*one);
    }
    if (paths.empty()) return fail(reader.missing("paths").message);
    env_.spawn([paths, open = env_.open_url, responder] {
      for (const auto& p : paths) {
        std::error_code ec;
        // Every path must be absolute and exist; the first one that fails rejects the whole call
        // before anything is shown.
        if (!p.is_absolute() || !std::filesystem::exists(p, ec)) {
          responder->reject("Path does not exist: " + p.string());
          return;
        }
      }
      Status s = reveal_items(paths, open);
      if (s) {
        responder->resolve("null");
      } else {
        responder->reject(s.error());
      }
    });
    return true;
  }

  if (group == "store" || (group == "resources" && name == "close")) {
    // Store calls run on a worker of their own: a call stuck on its file
    // never takes one of the workers that the window's other commands need.
    // Closing a store takes its turn after the calls made before it.
    if (stores_->waiting.fetch_add(1) >= kMaxWaitingStoreCalls) {
      stores_->waiting.fetch_sub(1);
      return fail("The store is busy with earlier calls; try again later");
    }
    // The task copies the shared Stores, the store folder and the arguments, so it reads nothing
    // from this object when it runs.
    store_worker_->spawn([stores = stores_, dir = env_.store_dir, group, name, args, responder] {
      // The destructor gives the waiting slot back on every way out of the task.
      struct Done {
        PluginCommands::Stores& stores;
        ~Done() { stores.waiting.fetch_sub(1); }
      } done{*stores};
      PluginArgs reader(name, args);
      // "resources|close" closes a store, "load" and "get_store" open or look one up, and every
      // other store name acts on an open store.
      Result<ordered_json> out = group == "resources"                  ? close_resource(*stores, reader)
                                 : name == "load" || name == "get_store" ? open_store(name, *stores, reader, dir)
                                                                         : store_command(name, *stores, reader);
      if (out) {
        responder->resolve(dump_json(*out));
      } else {
        responder->reject(out.error());
      }
    });
    return true;
  }
  // Commands outside these groups are left for another handler.
  return false;
}

}  // namespace morvex

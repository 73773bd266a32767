#include "platform/gtk/gtk_app.h"

#include <fnmatch.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/gtk/asset_server.h"
#include "platform/gtk/core_commands.h"
#include "platform/gtk/gtk_window.h"
#include "platform/gtk/plugin_commands.h"
#include "platform/gtk/worker_pool.h"
#include "platform/gtk/status_notifier_item.h"
#include "platform/gtk/web_context.h"
#include "platform/gtk/web_view.h"
#include "platform/linux/instance_channel.h"
#include "util/diagnostics.h"

namespace morvex {
namespace {

using nlohmann::json;

constexpr const char* kLog = "[desktop] ";

// Texts from files, arguments and error messages may hold ill-formed UTF-8;
// it is replaced rather than thrown on.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

struct PageListener {
  uint64_t id;
  std::string event;
  std::string window;
  std::string token;
  uint64_t handler;
};

class GtkDesktopApp final : public App, public WindowHost {
 public:
  GtkDesktopApp(GeneratedContext ctx, DesktopHooks hooks, DesktopOptions options)
      : ctx_(std::move(ctx)),
        hooks_(std::move(hooks)),
        options_(std::move(options)),
        assets_(ctx_.assets, ctx_.script_hashes, ctx_.csp),
        pool_(std::max(4u, std::thread::hardware_concurrency())),
        ui_thread_(std::this_thread::get_id()) {}

  ~GtkDesktopApp() override {
    if (gapp_ != nullptr) g_object_unref(gapp_);
  }

  Result<int> run();

  // ---- App ----
  Window* get_window(std::string_view label) override {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }

  void emit(const std::string& event, const std::string& payload_json) override {
    std::string payload = json::accept(payload_json) ? payload_json : "null";
    run_on_ui([this, event, payload] { deliver_event(event, payload); });
  }

  ListenerId listen(const std::string& event,
                    std::function<void(const std::string&)> handler) override {
    std::lock_guard lock(listeners_mutex_);
    ListenerId id = next_listener_id_++;
    native_listeners_[event].emplace_back(id, std::move(handler));
    return id;
  }

  void exit(int code) override {
    run_on_ui([this, code] {
      exit_code_ = code;
      g_application_quit(G_APPLICATION(gapp_));
    });
  }

  void run_on_ui(std::function<void()> task) override {
    auto* heap = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void spawn(std::function<void()> task) override { pool_.spawn(std::move(task)); }

  Status create_tray(TrayOptions options) override;
  bool tray_connected() const override;

  // ---- used by the window and the callbacks ----
  bool on_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }
  void settle(const std::string& window, const std::string& token, uint64_t id, bool ok,
              const std::string& value_json);
  void evaluate(const std::string& window, const std::string& script);
  void on_script_message(GtkWindowImpl& window, const std::string& text) override;
  void on_page_committed(const std::string& window) override;
  void on_activate();
  void on_urls(std::vector<std::string> urls);
  WebKitWebView* main_view() {
    std::lock_guard lock(windows_mutex_);
    return windows_.empty() ? nullptr : windows_.begin()->second->view;
  }

 private:
  void create_windows();
  void create_window(const WindowConfig& config);
  void deliver_event(const std::string& event, const std::string& payload);
  void handle_plugin(GtkWindowImpl& window, const std::string& cmd, const json& args,
                     const std::shared_ptr<Responder>& responder, const std::string& token);
  bool allowed(const std::string& cmd, const std::string& window_label) const;
  void publish_deep_links(std::vector<std::string> urls);

  GeneratedContext ctx_;
  DesktopHooks hooks_;
  DesktopOptions options_;
  AssetServer assets_;
  WorkerPool pool_;
  std::thread::id ui_thread_;
  GtkApplication* gapp_ = nullptr;
  std::unique_ptr<InstanceListener> instance_listener_;

  mutable std::mutex windows_mutex_;  // guards windows_ (filled once, on the UI thread)
  std::map<std::string, std::unique_ptr<GtkWindowImpl>> windows_;

  std::mutex listeners_mutex_;  // guards native_listeners_, next_listener_id_
  std::map<std::string, std::vector<std::pair<ListenerId, std::function<void(const std::string&)>>>>
      native_listeners_;
  ListenerId next_listener_id_ = 1;

  // UI thread only.
  std::vector<PageListener> page_listeners_;
  uint64_t next_page_listener_ = 1;
  bool started_ = false;
  bool set_up_ = false;
  std::vector<std::string> waiting_urls_;
  std::optional<std::vector<std::string>> current_urls_;
  std::optional<std::string> fatal_;
  int exit_code_ = 0;

  std::unique_ptr<PluginCommands> plugins_;  // made with the windows
  std::unique_ptr<CoreCommands> core_;       // made with the windows
  std::unique_ptr<StatusNotifierItem> tray_;
  TrayOptions tray_options_;
};

// ---- answers to the page ----

class PageResponder final : public Responder {
 public:
  PageResponder(GtkDesktopApp& app, std::string window, std::string token, uint64_t id)
      : app_(app), window_(std::move(window)), token_(std::move(token)), id_(id) {}

  void resolve(std::string json_text) override { answer(true, std::move(json_text)); }
  void reject(std::string message) override { answer(false, dump(json(message))); }

 private:
  void answer(bool ok, std::string value) {
    if (answered_.exchange(true)) return;
    app_.run_on_ui([&app = app_, window = window_, token = token_, id = id_, ok,
                    value = std::move(value)] { app.settle(window, token, id, ok, value); });
  }

  GtkDesktopApp& app_;
  std::string window_;
  std::string token_;
  uint64_t id_;
  std::atomic<bool> answered_{false};
};

// ---- the application ----

void GtkDesktopApp::create_window(const WindowConfig& config) {
  auto impl = std::make_unique<GtkWindowImpl>(*this, config.label);
  WebKitWebView* view = create_web_view(*impl, options_.automation);
  build_gtk_window(*impl, gapp_, config, ctx_.default_window_icon, view);

  std::string url = config.url;
  while (!url.empty() && url.front() == '/') url.erase(0, 1);
  webkit_web_view_load_uri(view, (std::string(kAssetOrigin) + "/" + url).c_str());
  gtk_widget_show_all(GTK_WIDGET(impl->window));

  std::lock_guard lock(windows_mutex_);
  windows_[config.label] = std::move(impl);
}

void GtkDesktopApp::create_windows() {
  set_up_web_context(assets_, options_.automation,
                     AutomationInfo{ctx_.product_name, ctx_.package.version, [this] { return main_view(); }});
  for (const auto& config : ctx_.windows) create_window(config);

  PluginEnv env;
  env.spawn = [this](std::function<void()> task) { spawn(std::move(task)); };
  env.open_url = hooks_.open_url;
  if (auto scope = ctx_.permissions.global_scopes.find("opener"); scope != ctx_.permissions.global_scopes.end()) {
    env.opener_scope = scope->second;
  }
  env.store_dir = hooks_.store_dir;
  plugins_ = std::make_unique<PluginCommands>(std::move(env));

  CoreEnv core;
  core.window = [this](const std::string& label) { return static_cast<GtkWindowImpl*>(get_window(label)); };
  core.labels = [this] {
    std::lock_guard lock(windows_mutex_);
    std::vector<std::string> labels;
    for (const auto& [label, window] : windows_) labels.push_back(label);
    return labels;
  };
  core.product_name = ctx_.product_name;
  core.version = ctx_.version;
  core.identifier = ctx_.identifier;
  core.folders = desktop_base_folders(ctx_.identifier);
  core_ = std::make_unique<CoreCommands>(std::move(core));
}

void GtkDesktopApp::on_activate() {
  if (started_) {
    // A second start without a URL: bring the window back.
    if (ctx_.windows.empty()) return;
    if (Window* w = get_window(ctx_.windows.front().label)) {
      (void)w->show();
      (void)w->set_focus();
    }
    return;
  }
  started_ = true;
  create_windows();
  if (hooks_.setup) {
    Status status = hooks_.setup(*this);
    if (!status) {
      fatal_ = "Failed to setup app: " + status.error();
      g_application_quit(G_APPLICATION(gapp_));
      return;
    }
  }
  set_up_ = true;
  // URLs given at start reach the listeners once, now that they exist.
  std::vector<std::string> waiting = std::move(waiting_urls_);
  waiting_urls_.clear();
  publish_deep_links(std::move(waiting));
}

void GtkDesktopApp::on_urls(std::vector<std::string> urls) {
  if (!set_up_) {
    waiting_urls_.insert(waiting_urls_.end(), urls.begin(), urls.end());
    return;
  }
  publish_deep_links(std::move(urls));
}

void GtkDesktopApp::publish_deep_links(std::vector<std::string> urls) {
  if (urls.empty()) return;
  current_urls_ = urls;
  emit(kDeepLinkEvent, dump(json(urls)));
}

void GtkDesktopApp::deliver_event(const std::string& event, const std::string& payload) {
  std::vector<std::function<void(const std::string&)>> handlers;
  {
    std::lock_guard lock(listeners_mutex_);
    auto it = native_listeners_.find(event);
    if (it != native_listeners_.end()) {
      for (auto& [id, h] : it->second) handlers.push_back(h);
    }
  }
  for (auto& h : handlers) h(payload);
  for (const auto& l : page_listeners_) {
    if (l.event != event) continue;
    evaluate(l.window, "window.__MORVEX_IPC__&&window.__MORVEX_IPC__.dispatch(" + dump(json(l.token)) +
                           "," + dump(json(l.event)) + "," + std::to_string(l.id) + "," + payload + ")");
  }
}

void GtkDesktopApp::evaluate(const std::string& window, const std::string& script) {
  Window* w = get_window(window);
  if (w == nullptr) return;
  WebKitWebView* view = static_cast<GtkWindowImpl*>(w)->view;
  if (view == nullptr) return;
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkDesktopApp::settle(const std::string& window, const std::string& token, uint64_t id,
                           bool ok, const std::string& value_json) {
  evaluate(window, "window.__MORVEX_IPC__&&window.__MORVEX_IPC__.settle(" + dump(json(token)) + "," +
                       std::to_string(id) + "," + (ok ? "true" : "false") + "," + value_json + ")");
}

void GtkDesktopApp::on_page_committed(const std::string& window) {
  std::erase_if(page_listeners_, [&](const PageListener& l) { return l.window == window; });
}

void GtkDesktopApp::on_script_message(GtkWindowImpl& window, const std::string& text) {
  // Only pages of our own origin reach the commands.
  const char* uri = window.view ? webkit_web_view_get_uri(window.view) : nullptr;
  if (uri == nullptr || !std::string_view(uri).starts_with(std::string(kAssetOrigin) + "/")) return;

  json message = json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("token") || !message["token"].is_string() ||
      !message.contains("id") || !message["id"].is_number_unsigned() || !message.contains("cmd") ||
      !message["cmd"].is_string()) {
    return;
  }
  std::string token = message["token"].get<std::string>();
  uint64_t id = message["id"].get<uint64_t>();
  std::string cmd = message["cmd"].get<std::string>();
  json args = message.contains("args") ? message["args"] : json::object();
  auto responder = std::make_shared<PageResponder>(*this, window.label_, token, id);

  if (cmd.starts_with("plugin:")) {
    if (!allowed(cmd, window.label_)) {
      responder->reject("Command " + cmd + " not allowed");
      return;
    }
    handle_plugin(window, cmd, args, responder, token);
    return;
  }
  Invocation call{cmd, std::move(args), window.label_, responder};
  if (!hooks_.invoke || !hooks_.invoke(*this, call)) responder->reject("Command " + cmd + " not found");
}

bool GtkDesktopApp::allowed(const std::string& cmd, const std::string& window_label) const {
  auto it = ctx_.permissions.commands.find(cmd);
  if (it == ctx_.permissions.commands.end()) return false;
  for (const auto& grant : it->second) {
    if (!grant.local) continue;  // our pages are all local
    for (const auto& pattern : grant.window_patterns) {
      if (fnmatch(pattern.c_str(), window_label.c_str(), 0) == 0) return true;
    }
  }
  return false;
}

void GtkDesktopApp::handle_plugin(GtkWindowImpl& window, const std::string& cmd, const json& args,
                                  const std::shared_ptr<Responder>& responder,
                                  const std::string& token) {
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
    return args[key].get<std::string>();
  };
  auto missing = [&](const char* key) {
    responder->reject("invalid args `" + std::string(key) + "` for command `" + cmd.substr(7) +
                      "`: command " + cmd.substr(7) + " missing required key " + key);
  };
  GtkWindow* gw = window.window;

  if (cmd == "plugin:event|listen") {
    auto event = text_arg("event");
    if (!event) return missing("event");
    if (!args.contains("handler") || !args["handler"].is_number_unsigned()) return missing("handler");
    PageListener l{next_page_listener_++, *event, window.label_, token,
                   args["handler"].get<uint64_t>()};
    page_listeners_.push_back(l);
    evaluate(window.label_, "window.__MORVEX_IPC__.addListener(" + dump(json(token)) + "," +
                                dump(json(l.event)) + "," + std::to_string(l.id) + "," +
                                std::to_string(l.handler) + ")");
    return responder->resolve(std::to_string(l.id));
  }
  if (cmd == "plugin:event|unlisten") {
    auto event = text_arg("event");
    if (!event) return missing("event");
    if (!args.contains("eventId") || !args["eventId"].is_number_unsigned()) return missing("eventId");
    uint64_t id = args["eventId"].get<uint64_t>();
    std::erase_if(page_listeners_, [&](const PageListener& l) {
      return l.id == id && l.event == *event && l.window == window.label_;
    });
    return responder->resolve("null");
  }
  if (cmd == "plugin:event|emit" || cmd == "plugin:event|emit_to") {
    auto event = text_arg("event");
    if (!event) return missing("event");
    json payload = args.is_object() && args.contains("payload") ? args["payload"] : json();
    emit(*event, dump(payload));
    return responder->resolve("null");
  }
  if (cmd == "plugin:deep-link|get_current") {
    return responder->resolve(current_urls_ ? dump(json(*current_urls_)) : "null");
  }
  if (plugins_ && plugins_->handle(cmd, args, gw, responder)) return;
  if (core_ && core_->handle(cmd, args, window, responder)) return;
  responder->reject("Command " + cmd + " not found");
}

// ---- tray ----

Status GtkDesktopApp::create_tray(TrayOptions options) {
  tray_options_ = std::move(options);
  const Icon& icon = tray_options_.icon;
  if (icon.rgba.size() != static_cast<size_t>(icon.width) * static_cast<size_t>(icon.height) * 4 ||
      icon.rgba.empty()) {
    return make_error("tray icon image is empty");
  }
  StatusNotifierOptions item;
  item.id = ctx_.identifier;
  item.icon = icon;
  item.menu = tray_options_.menu;
  item.on_menu = [this](const std::string& id) {
    if (tray_options_.on_menu_event) tray_options_.on_menu_event(id);
  };
  // The item is told of a click, not of the button's press and release.
  item.on_activate = [this] {
    if (!tray_options_.on_icon_event) return;
    TrayIconEvent event;
    event.kind = TrayIconEvent::Kind::Click;
    event.button = MouseButton::Left;
    event.state = MouseButtonState::Up;
    tray_options_.on_icon_event(event);
  };
  item.on_shown_changed = [this](bool shown) {
    if (tray_options_.on_connected_changed) tray_options_.on_connected_changed(shown);
  };
  tray_ = StatusNotifierItem::start(g_application_get_dbus_connection(G_APPLICATION(gapp_)),
                                    std::move(item));
  return {};
}

bool GtkDesktopApp::tray_connected() const { return tray_ != nullptr && tray_->shown(); }

// ---- single instance and the run ----

void on_open(GApplication*, GFile** files, gint count, gchar*, gpointer data) {
  std::vector<std::string> urls;
  for (gint i = 0; i < count; ++i) {
    char* uri = g_file_get_uri(files[i]);
    if (uri != nullptr) urls.emplace_back(uri);
    g_free(uri);
  }
  auto* app = static_cast<GtkDesktopApp*>(data);
  if (urls.empty()) {
    app->on_activate();
  } else {
    app->on_urls(std::move(urls));
  }
}

void on_activate_signal(GApplication*, gpointer data) { static_cast<GtkDesktopApp*>(data)->on_activate(); }

Result<int> GtkDesktopApp::run() {
  // WebKit keeps the page's storage under a folder named after the program.
  g_set_prgname(ctx_.package.package_name.c_str());
  // GtkApplication's own start-up ends the process with code 1 when there is
  // no display; the caller's fatal path must decide instead.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    return make_error(std::string("cannot open the display") +
                      (display || wayland ? std::string(" ") + (wayland ? wayland : display)
                                          : std::string(": neither DISPLAY nor WAYLAND_DISPLAY is set")));
  }
  g_set_application_name(ctx_.product_name.c_str());
  gapp_ = gtk_application_new(ctx_.identifier.c_str(), G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(gapp_, "activate", G_CALLBACK(on_activate_signal), this);
  g_signal_connect(gapp_, "open", G_CALLBACK(on_open), this);

  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(gapp_), nullptr, &error)) {
    log_line(kLog, std::string("single-instance registration failed: ") + error->message);
    g_clear_error(&error);
  }
  if (g_application_get_is_remote(G_APPLICATION(gapp_))) {
    // Another process of ours owns the name on the session bus.
    if (options_.start_urls.empty()) {
      g_application_activate(G_APPLICATION(gapp_));
    } else {
      std::vector<GFile*> files;
      for (const auto& url : options_.start_urls) files.push_back(g_file_new_for_uri(url.c_str()));
      g_application_open(G_APPLICATION(gapp_), files.data(), static_cast<gint>(files.size()), "");
      for (GFile* f : files) g_object_unref(f);
    }
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gapp_))) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    return 0;
  }

  {
    auto socket = instance_socket_path(ctx_.identifier);
    if (socket) {
      if (send_to_running_instance(*socket, options_.start_urls)) return 0;
      auto listener = InstanceListener::start(*socket, [this](std::vector<std::string> urls) {
        run_on_ui([this, urls = std::move(urls)]() mutable {
          if (urls.empty()) {
            on_activate();
          } else {
            on_urls(std::move(urls));
          }
        });
      });
      if (listener) {
        instance_listener_ = std::move(listener.value());
      } else {
        log_line(kLog, listener.error());
      }
    } else {
      log_line(kLog, socket.error());
    }
  }

  waiting_urls_ = options_.start_urls;
  // A logout or shutdown ends the process with SIGTERM: quit as the tray's
  // "Quit" does, so that what follows the loop (closing the databases) runs.
  guint terminate_source = g_unix_signal_add(
      SIGTERM,
      [](gpointer data) -> gboolean {
        static_cast<GtkDesktopApp*>(data)->exit(0);
        return G_SOURCE_CONTINUE;
      },
      this);
  int status = g_application_run(G_APPLICATION(gapp_), 0, nullptr);
  g_source_remove(terminate_source);
  instance_listener_.reset();
  if (fatal_) return make_error(*fatal_);
  return status != 0 ? status : exit_code_;
}

}  // namespace

Result<int> run_gtk_app(GeneratedContext ctx, DesktopHooks hooks, DesktopOptions options) {
  auto app = std::make_unique<GtkDesktopApp>(std::move(ctx), std::move(hooks), std::move(options));
  auto result = app->run();
  // The process ends right after this; the workers may still hold tasks
  // that reach the app, so it is left alive.
  (void)app.release();
  return result;
}

}  // namespace morvex

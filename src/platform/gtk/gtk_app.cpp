#include "platform/gtk/gtk_app.h"

#include <fnmatch.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/gtk/asset_server.h"
#include "platform/gtk/bridge_script.h"
#include "platform/gtk/plugin_commands.h"
#include "platform/gtk/worker_pool.h"
#include "platform/gtk/status_notifier_item.h"
#include "platform/linux/instance_channel.h"
#include "util/diagnostics.h"

namespace morvex {
namespace {

using nlohmann::json;

constexpr const char* kLog = "[desktop] ";

// Texts from files, arguments and error messages may hold ill-formed UTF-8;
// it is replaced rather than thrown on.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

class GtkDesktopApp;

class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(GtkDesktopApp& app, std::string label) : app_(app), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  bool is_visible() const override { return visible_; }
  void on_window_event(std::function<void(WindowEvent&)> handler) override {
    std::lock_guard lock(handlers_mutex_);
    handlers_.push_back(std::move(handler));
  }

  // UI thread.
  bool deliver(WindowEvent& event) {
    std::vector<std::function<void(WindowEvent&)>> handlers;
    {
      std::lock_guard lock(handlers_mutex_);
      handlers = handlers_;
    }
    for (auto& h : handlers) h(event);
    return event.close_prevented();
  }

  GtkDesktopApp& app_;
  std::string label_;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::atomic<bool> visible_{false};
  // UI thread: when the page was reloaded after its web process ended.
  std::deque<gint64> crash_reloads;
  bool reloading_after_crash = false;

 private:
  std::mutex handlers_mutex_;  // guards handlers_
  std::vector<std::function<void(WindowEvent&)>> handlers_;
};

struct PageListener {
  uint64_t id;
  std::string event;
  std::string window;
  std::string token;
  uint64_t handler;
};

class GtkDesktopApp final : public App {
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
  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }
  void settle(const std::string& window, const std::string& token, uint64_t id, bool ok,
              const std::string& value_json);
  void evaluate(const std::string& window, const std::string& script);
  void on_script_message(GtkWindowImpl& window, const std::string& text);
  void on_page_committed(const std::string& window);
  void serve_asset(WebKitURISchemeRequest* request);
  void on_activate();
  void on_urls(std::vector<std::string> urls);
  WebKitWebView* main_view() {
    std::lock_guard lock(windows_mutex_);
    return windows_.empty() ? nullptr : windows_.begin()->second->view;
  }

  const GeneratedContext& context() const { return ctx_; }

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

// ---- window operations ----

Status GtkWindowImpl::show() {
  if (!app_.on_ui_thread()) {
    app_.run_on_ui([this] { (void)show(); });
    return {};
  }
  if (window == nullptr) return make_error("window is gone");
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_deiconify(window);
  return {};
}

Status GtkWindowImpl::hide() {
  if (!app_.on_ui_thread()) {
    app_.run_on_ui([this] { (void)hide(); });
    return {};
  }
  if (window == nullptr) return make_error("window is gone");
  gtk_widget_hide(GTK_WIDGET(window));
  return {};
}

Status GtkWindowImpl::set_focus() {
  if (!app_.on_ui_thread()) {
    app_.run_on_ui([this] { (void)set_focus(); });
    return {};
  }
  if (window == nullptr) return make_error("window is gone");
  gtk_window_present(window);
  if (view != nullptr) gtk_widget_grab_focus(GTK_WIDGET(view));
  return {};
}

// ---- GTK and WebKit callbacks ----

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<GtkWindowImpl*>(data);
  WindowEvent event(WindowEventKind::CloseRequested);
  return window->deliver(event) ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<GtkWindowImpl*>(data);
  window->window = nullptr;
  window->view = nullptr;
  window->visible_ = false;
}

void on_visibility(GtkWidget* widget, gpointer data) {
  static_cast<GtkWindowImpl*>(data)->visible_ = gtk_widget_get_visible(widget);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  WindowEvent event(WindowEventKind::Focused);
  static_cast<GtkWindowImpl*>(data)->deliver(event);
  return FALSE;
}

void on_page_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* window = static_cast<GtkWindowImpl*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  window->app_.on_script_message(*window, text);
  g_free(text);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* window = static_cast<GtkWindowImpl*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) window->app_.on_page_committed(window->label_);
  if (event == WEBKIT_LOAD_FINISHED && window->reloading_after_crash) {
    window->reloading_after_crash = false;
    log_line(kLog, "the page of window " + window->label_ + " is back after its web process ended");
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request);
  // The window only ever shows our own pages.
  if (uri.starts_with(std::string(kAssetOrigin) + "/") || uri == kAssetOrigin ||
      uri == "about:blank") {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_web_view_close(WebKitWebView*, gpointer) { return TRUE; }

// A page whose process keeps dying is reloaded at most this often.
constexpr size_t kMaxCrashReloads = 3;
constexpr gint64 kCrashReloadWindowUs = 60 * G_USEC_PER_SEC;

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was ended by the program";
  }
  return "ended";
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* window = static_cast<GtkWindowImpl*>(data);
  std::string what = "the web process of window " + window->label_ + " " + termination_text(reason);
  gint64 now = g_get_monotonic_time();
  auto& recent = window->crash_reloads;
  while (!recent.empty() && now - recent.front() > kCrashReloadWindowUs) recent.pop_front();
  if (recent.size() >= kMaxCrashReloads) {
    log_line(kLog, what + "; not reloading again, it ended " + std::to_string(recent.size()) +
                       " times within a minute");
    return;
  }
  recent.push_back(now);
  log_line(kLog, what + "; reloading the page");
  window->reloading_after_crash = true;
  webkit_web_view_reload(view);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkDesktopApp*>(data)->serve_asset(request);
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<GtkDesktopApp*>(data)->main_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<GtkDesktopApp*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->context().product_name.c_str());
  const SemVer& v = app->context().package.version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major),
                                      static_cast<guint64>(v.minor), static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), app);
}

// ---- the application ----

void GtkDesktopApp::serve_asset(WebKitURISchemeRequest* request) {
  auto response = assets_.serve(webkit_uri_scheme_request_get_path(request));
  if (!response) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, response.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(response->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); },
                                             body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* out =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(out, 200, "OK");
  webkit_uri_scheme_response_set_content_type(out, response->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", response->content_type.c_str());
  if (!response->csp.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", response->csp.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(out, headers);
  webkit_uri_scheme_request_finish_with_response(request, out);
  g_object_unref(out);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkDesktopApp::create_window(const WindowConfig& config) {
  auto impl = std::make_unique<GtkWindowImpl>(*this, config.label);
  GtkWindowImpl* w = impl.get();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::morvex", G_CALLBACK(on_page_message), w);
  webkit_user_content_manager_register_script_message_handler(content, "morvex");
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                            "is-controlled-by-automation",
                                            options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(view, "close", G_CALLBACK(on_web_view_close), w);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);

  GtkWidget* window = gtk_application_window_new(gapp_);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config.width),
                              static_cast<int>(config.height));
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config.min_width);
    hints.min_height = static_cast<int>(config.min_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  const Icon& icon = ctx_.default_window_icon;
  if (!icon.rgba.empty()) {
    GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                  icon.height, icon.width * 4);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), w);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), w);
  g_signal_connect(window, "show", G_CALLBACK(on_visibility), w);
  g_signal_connect(window, "hide", G_CALLBACK(on_visibility), w);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), w);
  w->window = GTK_WINDOW(window);
  w->view = view;

  std::string url = config.url;
  while (!url.empty() && url.front() == '/') url.erase(0, 1);
  webkit_web_view_load_uri(view, (std::string(kAssetOrigin) + "/" + url).c_str());
  gtk_widget_show_all(window);

  std::lock_guard lock(windows_mutex_);
  windows_[config.label] = std::move(impl);
}

void GtkDesktopApp::create_windows() {
  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web, kAssetScheme, on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  for (const auto& config : ctx_.windows) create_window(config);

  PluginEnv env;
  env.spawn = [this](std::function<void()> task) { spawn(std::move(task)); };
  env.open_url = hooks_.open_url;
  if (auto scope = ctx_.permissions.global_scopes.find("opener"); scope != ctx_.permissions.global_scopes.end()) {
    env.opener_scope = scope->second;
  }
  env.store_dir = hooks_.store_dir;
  plugins_ = std::make_unique<PluginCommands>(std::move(env));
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
  if (cmd == "plugin:app|version") return responder->resolve(dump(json(ctx_.version)));
  if (cmd == "plugin:app|name") return responder->resolve(dump(json(ctx_.product_name)));
  if (cmd == "plugin:app|identifier") return responder->resolve(dump(json(ctx_.identifier)));
  if (cmd == "plugin:app|framework_version") {
    return responder->resolve(json(std::to_string(webkit_get_major_version()) + "." +
                                   std::to_string(webkit_get_minor_version()) + "." +
                                   std::to_string(webkit_get_micro_version()))
                                  .dump());
  }
  if (cmd == "plugin:app|supports_multiple_windows") return responder->resolve("true");
  if (cmd == "plugin:deep-link|get_current") {
    return responder->resolve(current_urls_ ? dump(json(*current_urls_)) : "null");
  }
  if (plugins_ && plugins_->handle(cmd, args, gw, responder)) return;
  if (gw != nullptr && cmd.starts_with("plugin:window|")) {
    std::string what = cmd.substr(std::string("plugin:window|").size());
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(gw));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gw));
    GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    if (what == "title") return responder->resolve(dump(json(gtk_window_get_title(gw) ?: "")));
    if (what == "is_visible") return responder->resolve(dump(json(window.is_visible())));
    if (what == "is_focused") return responder->resolve(json(bool(gtk_window_is_active(gw))).dump());
    if (what == "is_maximized") return responder->resolve(json(bool(gtk_window_is_maximized(gw))).dump());
    if (what == "is_minimized") {
      return responder->resolve(dump(json((state & GDK_WINDOW_STATE_ICONIFIED) != 0)));
    }
    if (what == "is_fullscreen") {
      return responder->resolve(dump(json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0)));
    }
    if (what == "is_resizable") return responder->resolve(json(bool(gtk_window_get_resizable(gw))).dump());
    if (what == "is_decorated") return responder->resolve(json(bool(gtk_window_get_decorated(gw))).dump());
    if (what == "is_closable") return responder->resolve(json(bool(gtk_window_get_deletable(gw))).dump());
    if (what == "scale_factor") return responder->resolve(dump(json(scale)));
    if (what == "inner_size" || what == "outer_size") {
      int w = 0, h = 0;
      if (what == "inner_size") {
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(window.view), &a);
        w = a.width;
        h = a.height;
      } else {
        gtk_window_get_size(gw, &w, &h);
      }
      return responder->resolve(dump(json{{"width", w * scale}, {"height", h * scale}}));
    }
  }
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

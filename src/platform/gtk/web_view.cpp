/*
 * Builds each window's WebKitWebView and handles its signals. A user script is injected at
 * document start and a "morvex" message handler forwards string messages to the app. Navigation is
 * confined to the asset origin and about:blank, and new windows are refused. A web process that
 * ends is reloaded unless it has already ended three times within a minute. Every handler receives
 * the raw GtkWindowImpl, so the window must outlive its view.
 */
#include "platform/gtk/web_view.h"

#include <string>

#include "platform/gtk/bridge_script.h"
#include "platform/gtk/gtk_app.h"
#include "util/diagnostics.h"

namespace morvex {
namespace {

constexpr const char* kLog = "[desktop] ";

void on_page_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* window = static_cast<GtkWindowImpl*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Messages that are not strings are dropped without notice.
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  window->app_.on_script_message(*window, text);
  g_free(text);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* window = static_cast<GtkWindowImpl*>(data);
  // Committed means the new page replaced the old, so the app hears of it before the page's
  // scripts run.
  if (event == WEBKIT_LOAD_COMMITTED) window->app_.on_page_committed(window->label_);
  // Logs the recovery only once, for the first finished load after a crash reload.
  if (event == WEBKIT_LOAD_FINISHED && window->reloading_after_crash) {
    window->reloading_after_crash = false;
    log_line(kLog, "the page of window " + window->label_ + " is back after its web process ended");
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // Response decisions keep WebKit's default handling.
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
  // Sliding window of reload times. Crashes at 0, 10 and 20 s are reloaded; one at 30 s finds
  // three entries and stays down. One at 70 s drops the entry at 0 (70 s old), keeps 10 and 20
  // (exactly 60 s is not over), and reloads. A refused crash is not recorded.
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

}  // namespace

WebKitWebView* create_web_view(GtkWindowImpl& window, bool automation) {
  GtkWindowImpl* w = &window;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The signal detail and the handler name must match for messages to reach on_page_message.
  g_signal_connect(content, "script-message-received::morvex", G_CALLBACK(on_page_message), w);
  webkit_user_content_manager_register_script_message_handler(content, "morvex");
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                            "is-controlled-by-automation",
                                            automation ? TRUE : FALSE, nullptr));
  // The view was given the manager as a construct property and holds its own reference.
  g_object_unref(content);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(view, "close", G_CALLBACK(on_web_view_close), w);
  // The raw window pointer is shared by every handler on both objects.
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
  return view;
}

}  // namespace morvex

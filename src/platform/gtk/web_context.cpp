/*
 * Sets up the process's default WebKit web context: the asset scheme is answered synchronously
 * from an AssetServer with a 200 response carrying content type and optional CSP, and is marked
 * secure and CORS-enabled. When automation is allowed, each WebDriver session is told the
 * application's name and version and is given the main view instead of a new one.
 */
#include "platform/gtk/web_context.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>

#include <string>

#include "platform/gtk/gtk_app.h"

namespace morvex {
namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  // The request's path is passed to the server; any failure becomes a not-found error that carries
  // the server's message.
  auto response = static_cast<const AssetServer*>(data)->serve(webkit_uri_scheme_request_get_path(request));
  if (!response) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, response.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The body moves to the heap and the GBytes frees it when its last reference goes, so the asset
  // is not copied again for the stream.
  auto* body = new std::string(std::move(response->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); },
                                             body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* out =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(out, 200, "OK");
  webkit_uri_scheme_response_set_content_type(out, response->content_type.c_str());
  // The CSP header is added only when the server supplied one.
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

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  // A session that asks for a view gets the existing main view; no window is created for it.
  return static_cast<AutomationInfo*>(data)->main_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<AutomationInfo*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->name.c_str());
  const SemVer& v = app->version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major),
                                      static_cast<guint64>(v.minor), static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The AutomationInfo given here is the heap copy owned by the context's signal handler, so it
  // outlives the session.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), app);
}

}  // namespace

void set_up_web_context(const AssetServer& assets, bool automation, AutomationInfo info) {
  WebKitWebContext* web = webkit_web_context_get_default();
  // The const_cast only fits the gpointer user data; on_scheme_request reads the server through a
  // const pointer.
  webkit_web_context_register_uri_scheme(web, kAssetScheme, on_scheme_request,
                                         const_cast<AssetServer*>(&assets), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
  if (automation) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    // Kept for as long as the context that calls it, which is the process's.
    g_signal_connect_data(web, "automation-started", G_CALLBACK(on_automation_started),
                          new AutomationInfo(std::move(info)),
                          [](gpointer data, GClosure*) { delete static_cast<AutomationInfo*>(data); },
                          GConnectFlags(0));
  }
}

}  // namespace morvex

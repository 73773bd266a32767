#include "platform/gtk/gtk_window.h"

namespace morvex {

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

// ---- GTK callbacks ----

namespace {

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

}  // namespace

void build_gtk_window(GtkWindowImpl& w, GtkApplication* gapp, const WindowConfig& config,
                      const Icon& icon, WebKitWebView* view) {
  GtkWidget* window = gtk_application_window_new(gapp);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config.width),
                              static_cast<int>(config.height));
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config.min_width);
    hints.min_height = static_cast<int>(config.min_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (!icon.rgba.empty()) {
    GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                  icon.height, icon.width * 4);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), &w);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &w);
  g_signal_connect(window, "show", G_CALLBACK(on_visibility), &w);
  g_signal_connect(window, "hide", G_CALLBACK(on_visibility), &w);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), &w);
  w.window = GTK_WINDOW(window);
  w.view = view;
}

}  // namespace morvex

#include "platform/gtk/core_commands.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/gtk/plugin_args.h"

namespace morvex {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;


// Positions and sizes go to the page in physical pixels, as the framework
// gives them; GTK measures in application pixels.
ordered_json position(int x, int y, int scale) { return ordered_json{{"x", x * scale}, {"y", y * scale}}; }
ordered_json size(int width, int height, int scale) {
  return ordered_json{{"width", width * scale}, {"height", height * scale}};
}

ordered_json monitor_json(GdkMonitor* monitor) {
  GdkRectangle area;
  GdkRectangle work;
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  ordered_json out;
  out["name"] = model != nullptr ? ordered_json(model) : ordered_json(nullptr);
  out["size"] = size(area.width, area.height, scale);
  out["position"] = position(area.x, area.y, scale);
  out["workArea"] = ordered_json{{"position", position(work.x, work.y, scale)},
                                 {"size", size(work.width, work.height, scale)}};
  out["scaleFactor"] = static_cast<double>(scale);
  return out;
}

std::string monitor_or_null(GdkMonitor* monitor) { return monitor != nullptr ? dump_json(monitor_json(monitor)) : "null"; }

// The monitor whose area, in physical pixels, holds the point.
GdkMonitor* monitor_at(GdkDisplay* display, double x, double y) {
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    int scale = gdk_monitor_get_scale_factor(monitor);
    double left = area.x * scale;
    double top = area.y * scale;
    if (x >= left && x < left + area.width * scale && y >= top && y < top + area.height * scale) return monitor;
  }
  return nullptr;
}

// The desktop's choice as GTK has it: a dark variant asked for, or a theme
// that is itself a dark one.
const char* desktop_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return "light";
  gchar* name = nullptr;
  gboolean prefer_dark = FALSE;
  g_object_get(settings, "gtk-theme-name", &name, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
  std::string theme = name != nullptr ? name : "";
  g_free(name);
  bool dark = prefer_dark || theme.ends_with("-dark") || theme.ends_with("-Dark") || theme.ends_with("-Darker");
  return dark ? "dark" : "light";
}

Result<double> number_arg(const PluginArgs& reader, const char* key) {
  const json* v = reader.find(key);
  if (v == nullptr) return reader.missing(key);
  if (!v->is_number()) return reader.invalid(key, "expected a number");
  return v->get<double>();
}

// A target named by `label`; none or an empty one is the caller's own.
GtkWindowImpl* target_window(const CoreEnv& env, const PluginArgs& reader, GtkWindowImpl& caller) {
  const json* label = reader.find("label");
  if (label == nullptr || !label->is_string() || label->get<std::string>().empty()) return &caller;
  return env.window ? env.window(label->get<std::string>()) : nullptr;
}

std::optional<std::string> special_folder(int number) {
  GUserDirectory which;
  switch (number) {
    case path_text::kAudio: which = G_USER_DIRECTORY_MUSIC; break;
    case path_text::kDocument: which = G_USER_DIRECTORY_DOCUMENTS; break;
    case path_text::kDownload: which = G_USER_DIRECTORY_DOWNLOAD; break;
    case path_text::kPicture: which = G_USER_DIRECTORY_PICTURES; break;
    case path_text::kPublic: which = G_USER_DIRECTORY_PUBLIC_SHARE; break;
    case path_text::kVideo: which = G_USER_DIRECTORY_VIDEOS; break;
    case path_text::kDesktop: which = G_USER_DIRECTORY_DESKTOP; break;
    case path_text::kTemplate: which = G_USER_DIRECTORY_TEMPLATES; break;
    // The pages and everything else they need are built in: no resource folder.
    default: return std::nullopt;
  }
  const char* dir = g_get_user_special_dir(which);
  if (dir == nullptr) return std::nullopt;
  return std::string(dir);
}

}  // namespace

path_text::BaseFolders desktop_base_folders(const std::string& identifier) {
  path_text::BaseFolders folders;
  folders.env = [](const char* name) -> std::optional<std::string> {
    const char* value = g_getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  const char* home = g_get_home_dir();
  folders.home = home != nullptr ? home : "";
  folders.identifier = identifier;
  folders.special = special_folder;
  return folders;
}

bool CoreCommands::handle(const std::string& cmd, const json& args, GtkWindowImpl& caller,
                          const std::shared_ptr<Responder>& responder) {
  auto bar = cmd.find('|');
  if (!cmd.starts_with("plugin:") || bar == std::string::npos) return false;
  const std::string group = cmd.substr(7, bar - 7);
  const std::string name = cmd.substr(bar + 1);
  if (group == "window") return window_command(name, args, caller, *responder);
  if (group == "webview") return webview_command(name, args, caller, *responder);
  if (group == "path") return path_command(name, args, *responder);
  if (group == "app") return app_command(name, args, *responder);
  return false;
}

bool CoreCommands::app_command(const std::string& name, const json& args, Responder& responder) {
  PluginArgs reader(name, args);
  if (name == "version") return responder.resolve(dump_json(json(env_.version))), true;
  if (name == "name") return responder.resolve(dump_json(json(env_.product_name))), true;
  if (name == "identifier") return responder.resolve(dump_json(json(env_.identifier))), true;
  if (name == "framework_version") {
    responder.resolve(json(std::to_string(webkit_get_major_version()) + "." +
                           std::to_string(webkit_get_minor_version()) + "." +
                           std::to_string(webkit_get_micro_version()))
                          .dump());
    return true;
  }
  if (name == "supports_multiple_windows") return responder.resolve("true"), true;
  // Not packaged by a bundler: the program is installed from its build.
  if (name == "bundle_type") return responder.resolve("null"), true;
  // The app's own events (the back button and the like) come only from
  // mobile systems; a listener here is accepted and never called.
  if (name == "register_listener" || name == "remove_listener") {
    auto event = reader.text("event");
    if (!event) return responder.reject(event.error()), true;
    return responder.resolve("null"), true;
  }
  return false;
}

bool CoreCommands::window_command(const std::string& name, const json& args, GtkWindowImpl& caller,
                                  Responder& responder) {
  PluginArgs reader(name, args);
  if (name == "get_all_windows") return responder.resolve(dump_json(json(env_.labels ? env_.labels() : std::vector<std::string>{}))), true;
  if (name == "activity_name") return responder.reject("activity_name exists only on Android"), true;
  if (name == "scene_identifier") return responder.reject("scene_identifier exists only on iOS"), true;

  GtkWindowImpl* target = target_window(env_, reader, caller);
  GtkWindow* gw = target != nullptr ? target->window : nullptr;
  if (gw == nullptr) return responder.reject("window not found"), true;
  GtkWidget* widget = GTK_WIDGET(gw);
  int scale = gtk_widget_get_scale_factor(widget);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  GdkDisplay* display = gtk_widget_get_display(widget);
  auto answer = [&](const auto& value) {
    responder.resolve(dump_json(value));
    return true;
  };

  if (name == "title") return answer(json(gtk_window_get_title(gw) ?: ""));
  if (name == "is_visible") return answer(json(target->is_visible()));
  if (name == "is_focused") return answer(json(bool(gtk_window_is_active(gw))));
  if (name == "is_maximized") return answer(json(bool(gtk_window_is_maximized(gw))));
  if (name == "is_minimized") return answer(json((state & GDK_WINDOW_STATE_ICONIFIED) != 0));
  if (name == "is_fullscreen") return answer(json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0));
  if (name == "is_resizable") return answer(json(bool(gtk_window_get_resizable(gw))));
  if (name == "is_decorated") return answer(json(bool(gtk_window_get_decorated(gw))));
  if (name == "is_closable") return answer(json(bool(gtk_window_get_deletable(gw))));
  if (name == "is_enabled") return answer(json(bool(gtk_widget_get_sensitive(widget))));
  if (name == "is_always_on_top") return answer(json((state & GDK_WINDOW_STATE_ABOVE) != 0));
  // GTK offers maximizing a window only while it can be resized.
  if (name == "is_maximizable") return answer(json(bool(gtk_window_get_resizable(gw))));
  // Window managers offer minimizing to ordinary windows, not to dialogs
  // and the like.
  if (name == "is_minimizable") {
    return answer(json(gtk_window_get_type_hint(gw) == GDK_WINDOW_TYPE_HINT_NORMAL));
  }
  if (name == "scale_factor") return answer(json(scale));
  if (name == "inner_size" || name == "outer_size") {
    int w = 0, h = 0;
    if (name == "inner_size" && target->view != nullptr) {
      GtkAllocation a;
      gtk_widget_get_allocation(GTK_WIDGET(target->view), &a);
      w = a.width;
      h = a.height;
    } else {
      gtk_window_get_size(gw, &w, &h);
    }
    return answer(json{{"width", w * scale}, {"height", h * scale}});
  }
  if (name == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(gw, &x, &y);
    return answer(position(x, y, scale));
  }
  if (name == "inner_position") {
    int x = 0, y = 0;
    if (gdk != nullptr) gdk_window_get_origin(gdk, &x, &y);
    return answer(position(x, y, scale));
  }
  if (name == "cursor_position") {
    double x = 0, y = 0;
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
      if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) gdk_device_get_position_double(pointer, nullptr, &x, &y);
    }
    return answer(ordered_json{{"x", x * scale}, {"y", y * scale}});
  }
  if (name == "theme") return answer(json(desktop_theme()));
  if (name == "current_monitor") {
    responder.resolve(monitor_or_null(gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk) : nullptr));
    return true;
  }
  if (name == "primary_monitor") {
    responder.resolve(monitor_or_null(gdk_display_get_primary_monitor(display)));
    return true;
  }
  if (name == "available_monitors") {
    ordered_json all = ordered_json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    }
    return answer(all);
  }
  if (name == "monitor_from_point") {
    auto x = number_arg(reader, "x");
    if (!x) return responder.reject(x.error()), true;
    auto y = number_arg(reader, "y");
    if (!y) return responder.reject(y.error()), true;
    responder.resolve(monitor_or_null(monitor_at(display, *x, *y)));
    return true;
  }
  if (name == "internal_toggle_maximize") {
    if (gtk_window_get_resizable(gw)) {
      if (gtk_window_is_maximized(gw)) {
        gtk_window_unmaximize(gw);
      } else {
        gtk_window_maximize(gw);
      }
    }
    responder.resolve("null");
    return true;
  }
  return false;
}

bool CoreCommands::webview_command(const std::string& name, const json& args, GtkWindowImpl& caller,
                                   Responder& responder) {
  PluginArgs reader(name, args);
  if (name == "get_all_webviews") {
    ordered_json all = ordered_json::array();
    for (const auto& label : env_.labels ? env_.labels() : std::vector<std::string>{}) {
      GtkWindowImpl* w = env_.window ? env_.window(label) : nullptr;
      if (w == nullptr || w->view == nullptr) continue;
      // Each window holds one web view, labelled as the window is.
      all.push_back(ordered_json{{"window_label", label}, {"label", label}});
    }
    responder.resolve(dump_json(all));
    return true;
  }
  if (name != "webview_position" && name != "webview_size" && name != "internal_toggle_devtools") return false;

  GtkWindowImpl* target = target_window(env_, reader, caller);
  if (target == nullptr || target->view == nullptr || target->window == nullptr) {
    responder.reject("webview not found");
    return true;
  }
  GtkWidget* view = GTK_WIDGET(target->view);
  int scale = gtk_widget_get_scale_factor(view);
  if (name == "webview_position") {
    // Within its window.
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(view, GTK_WIDGET(target->window), 0, 0, &x, &y);
    responder.resolve(dump_json(position(x, y, scale)));
  } else if (name == "webview_size") {
    GtkAllocation a;
    gtk_widget_get_allocation(view, &a);
    responder.resolve(dump_json(size(a.width, a.height, scale)));
  } else {
    // The windows are made without the developer tools (their record leaves
    // them off), so there is nothing to open or close.
    responder.resolve("null");
  }
  return true;
}

bool CoreCommands::path_command(const std::string& name, const json& args, Responder& responder) {
  PluginArgs reader(name, args);
  auto answer = [&](const Result<std::string>& value) {
    if (value) {
      responder.resolve(dump_json(json(*value)));
    } else {
      responder.reject(value.error());
    }
    return true;
  };
  if (name == "join" || name == "resolve") {
    const json* list = reader.find("paths");
    if (list == nullptr) return answer(reader.missing("paths"));
    std::vector<std::string> paths;
    bool ok = list->is_array();
    for (const auto& p : ok ? *list : json::array()) {
      if (!p.is_string()) ok = false;
      if (ok) paths.push_back(p.get<std::string>());
    }
    if (!ok) return answer(reader.invalid("paths", "expected a list of strings"));
    if (name == "join") return answer(path_text::join(paths));
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return answer(make_error("failed to read current dir: " + ec.message()));
    return answer(path_text::resolve(cwd.string(), paths));
  }
  if (name == "resolve_directory") {
    const json* directory = reader.find("directory");
    if (directory == nullptr) return answer(reader.missing("directory"));
    if (!directory->is_number_integer() || directory->get<int64_t>() < 1 ||
        directory->get<int64_t>() > path_text::kLastBaseDirectory) {
      return answer(reader.invalid("directory", "invalid value: " + dump_json(*directory) + ", expected a base directory from 1 to " +
                                                    std::to_string(path_text::kLastBaseDirectory)));
    }
    std::optional<std::string> path;
    if (reader.find("path") != nullptr) {
      auto text = reader.text("path");
      if (!text) return answer(std::move(text).take_error());
      path = *text;
    }
    return answer(path_text::resolve_directory(static_cast<int>(directory->get<int64_t>()), path, env_.folders));
  }
  if (name != "normalize" && name != "dirname" && name != "extname" && name != "basename" && name != "is_absolute") {
    return false;
  }
  auto path = reader.text("path");
  if (!path) return answer(std::move(path).take_error());
  if (name == "normalize") return answer(path_text::normalize(*path));
  if (name == "dirname") return answer(path_text::dirname(*path));
  if (name == "extname") return answer(path_text::extname(*path));
  if (name == "is_absolute") {
    responder.resolve(path_text::is_absolute(*path) ? "true" : "false");
    return true;
  }
  std::optional<std::string> ext;
  if (reader.find("ext") != nullptr) {
    auto text = reader.text("ext");
    if (!text) return answer(std::move(text).take_error());
    ext = *text;
  }
  return answer(path_text::basename(*path, ext));
}

}  // namespace morvex

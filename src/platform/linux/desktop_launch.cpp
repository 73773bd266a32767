// URL opener and application launcher over GIO: the desktop's registered
// handlers (mimeapps.list, .desktop files) start the program, and the URL
// reaches it as one argument; no shell is involved.
#include <gio/gio.h>

#include <mutex>

#include "platform/app_launcher.h"
#include "platform/url_opener.h"

namespace morvex {
namespace {

Error take_gerror(GError* error, const std::string& fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
  if (error != nullptr) g_error_free(error);
  return make_error(std::move(text));
}

class GioUrlOpener final : public UrlOpener {
 public:
  Status open_url(const std::string& url) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      return take_gerror(error, "Could not open " + url);
    }
    return {};
  }
};

class GioAppLauncher final : public AppLauncher {
 public:
  Result<AppLaunch> launch_app(const std::string& name) override {
    GAppInfo* match = nullptr;
    GList* all = g_app_info_get_all();
    for (GList* item = all; item != nullptr; item = item->next) {
      auto* info = static_cast<GAppInfo*>(item->data);
      const char* display = g_app_info_get_name(info);
      if (display != nullptr && g_ascii_strcasecmp(display, name.c_str()) == 0) {
        match = G_APP_INFO(g_object_ref(info));
        break;
      }
    }
    g_list_free_full(all, g_object_unref);
    if (match == nullptr) return AppLaunch::kNotInstalled;

    GError* error = nullptr;
    gboolean launched = g_app_info_launch(match, nullptr, nullptr, &error);
    g_object_unref(match);
    if (!launched) return take_gerror(error, "Could not start " + name);
    return AppLaunch::kStarted;
  }
};

// Replaced only by tests, before other threads use them.
std::mutex registry_mutex;
std::unique_ptr<UrlOpener> process_opener;      // guarded by registry_mutex
std::unique_ptr<AppLauncher> process_launcher;  // guarded by registry_mutex

}  // namespace

UrlOpener& url_opener() {
  std::lock_guard<std::mutex> lock(registry_mutex);
  if (!process_opener) process_opener = std::make_unique<GioUrlOpener>();
  return *process_opener;
}

void set_url_opener(std::unique_ptr<UrlOpener> opener) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  process_opener = std::move(opener);
}

AppLauncher& app_launcher() {
  std::lock_guard<std::mutex> lock(registry_mutex);
  if (!process_launcher) process_launcher = std::make_unique<GioAppLauncher>();
  return *process_launcher;
}

void set_app_launcher(std::unique_ptr<AppLauncher> launcher) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  process_launcher = std::move(launcher);
}

}  // namespace morvex

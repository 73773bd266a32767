// The page's commands of the dialog, opener, shell and key-value store
// plugins: message, open and save dialogs; opening a URL and showing a file
// in its folder; opening within the opener's scope; and named JSON stores
// kept as files in the data folder, which are also the page's resources
// that the framework's resources group closes.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/context.h"
#include "platform/invoke.h"
#include "util/result.h"

namespace morvex {

class WorkerPool;

// Glob patterns over the whole URL; a deny match wins over an allow match.
bool url_in_scope(const UrlScope& scope, const std::string& url);

struct PluginEnv {
  // Runs work that may wait on files or other processes off the UI thread.
  std::function<void(std::function<void()>)> spawn;
  // Hands a URL to the desktop's default handler.
  std::function<Status(const std::string& url)> open_url;
  UrlScope opener_scope;
  // Where the stores' files live; a store's path is taken below it.
  std::filesystem::path store_dir;
};

class PluginCommands {
 public:
  explicit PluginCommands(PluginEnv env);
  ~PluginCommands();
  PluginCommands(const PluginCommands&) = delete;
  PluginCommands& operator=(const PluginCommands&) = delete;

  // UI thread. False when `cmd` ("plugin:<group>|<name>") is not one of
  // these; otherwise the call is answered once, from any thread.
  bool handle(const std::string& cmd, const nlohmann::json& args, GtkWindow* parent,
              const std::shared_ptr<Responder>& responder);

  struct Stores;

 private:
  PluginEnv env_;
  std::shared_ptr<Stores> stores_;
  // The store's calls, one at a time, apart from env_.spawn's workers.
  std::unique_ptr<WorkerPool> store_worker_;
};

}  // namespace morvex

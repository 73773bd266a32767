// The page's commands of the framework's own app, window, web-view and path
// groups: the queries about the application, its windows, their web views
// and monitors, the two internal toggles, and the path operations.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/context.h"
#include "platform/gtk/gtk_window.h"
#include "platform/gtk/path_commands.h"
#include "platform/invoke.h"

namespace morvex {

struct CoreEnv {
  // The window with this label, or none. UI thread.
  std::function<GtkWindowImpl*(const std::string& label)> window;
  // Every window's label.
  std::function<std::vector<std::string>()> labels;
  std::string product_name;
  std::string version;
  std::string identifier;
  path_text::BaseFolders folders;
};

// The base folders of this process: its environment, the desktop's named
// folders and the app's identifier.
path_text::BaseFolders desktop_base_folders(const std::string& identifier);

class CoreCommands {
 public:
  explicit CoreCommands(CoreEnv env) : env_(std::move(env)) {}

  // UI thread. False when `cmd` is not one of these; otherwise the call is
  // answered at once. `caller` is the window whose page asks.
  bool handle(const std::string& cmd, const nlohmann::json& args, GtkWindowImpl& caller,
              const std::shared_ptr<Responder>& responder);

 private:
  bool window_command(const std::string& name, const nlohmann::json& args, GtkWindowImpl& caller,
                      Responder& responder);
  bool webview_command(const std::string& name, const nlohmann::json& args, GtkWindowImpl& caller,
                       Responder& responder);
  bool path_command(const std::string& name, const nlohmann::json& args, Responder& responder);
  bool app_command(const std::string& name, const nlohmann::json& args, Responder& responder);

  CoreEnv env_;
};

}  // namespace morvex

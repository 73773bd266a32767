// The framework's window, app and path queries on a real GTK window, called
// directly: every one answers, and the sanitizer pass sees whatever they
// leave behind. The window holds no web view (WebKit's JavaScript engine
// keeps allocations of its own to the end; the page's tests in the real
// window cover the web view's queries).
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/gtk/core_commands.h"

namespace morvex {
namespace {

using nlohmann::json;

class DirectHost final : public WindowHost {
 public:
  bool on_ui_thread() const override { return true; }
  void run_on_ui(std::function<void()> task) override { task(); }
  void on_script_message(GtkWindowImpl&, const std::string&) override {}
  void on_page_committed(const std::string&) override {}
};

struct Answer {
  bool settled = false;
  bool ok = false;
  std::string text;
};

class Capture final : public Responder {
 public:
  explicit Capture(Answer& answer) : answer_(answer) {}
  void resolve(std::string json_text) override { answer_ = {true, true, std::move(json_text)}; }
  void reject(std::string message) override { answer_ = {true, false, std::move(message)}; }

 private:
  Answer& answer_;
};

class CoreCommandsOnAWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    // GTK's GL probe is not needed and hangs under the sanitizers.
    setenv("GDK_GL", "disable", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    window_ = std::make_unique<GtkWindowImpl>(host_, "main");
    window_->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_default_size(window_->window, 640, 480);
    gtk_widget_show_all(GTK_WIDGET(window_->window));
    while (gtk_events_pending()) gtk_main_iteration();

    CoreEnv env;
    env.window = [this](const std::string& label) { return label == "main" ? window_.get() : nullptr; };
    env.labels = [] { return std::vector<std::string>{"main"}; };
    env.product_name = "Morvex";
    env.version = "0.1.3";
    env.identifier = "io.morvex.desktop";
    env.folders = desktop_base_folders(env.identifier);
    commands_ = std::make_unique<CoreCommands>(std::move(env));
  }
  void TearDown() override {
    commands_.reset();
    if (window_ && window_->window) gtk_widget_destroy(GTK_WIDGET(window_->window));
    while (gtk_events_pending()) gtk_main_iteration();
  }

  Answer call(const std::string& cmd, const json& args = json::object()) {
    Answer answer;
    bool handled = commands_->handle(cmd, args, *window_, std::make_shared<Capture>(answer));
    EXPECT_TRUE(handled) << cmd;
    EXPECT_TRUE(answer.settled) << cmd;
    return answer;
  }

  DirectHost host_;
  std::unique_ptr<GtkWindowImpl> window_;
  std::unique_ptr<CoreCommands> commands_;
};

TEST_F(CoreCommandsOnAWindow, EveryQueryAnswers) {
  const json args = {{"label", "main"}, {"x", 1}, {"y", 1}, {"paths", {"a", "b"}}, {"path", "a/b.txt"},
                     {"directory", 21}, {"event", "e"}};
  const std::vector<std::string> commands = {
      "window|available_monitors", "window|current_monitor", "window|cursor_position", "window|get_all_windows",
      "window|inner_position", "window|inner_size", "window|internal_toggle_maximize", "window|is_always_on_top",
      "window|is_closable", "window|is_decorated", "window|is_enabled", "window|is_focused",
      "window|is_fullscreen", "window|is_maximizable", "window|is_maximized", "window|is_minimizable",
      "window|is_minimized", "window|is_resizable", "window|is_visible", "window|monitor_from_point",
      "window|outer_position", "window|outer_size", "window|primary_monitor", "window|scale_factor",
      "window|theme", "window|title", "webview|get_all_webviews", "app|bundle_type", "app|identifier", "app|name",
      "app|register_listener", "app|remove_listener", "app|supports_multiple_windows", "app|version",
      "app|framework_version", "path|basename", "path|dirname", "path|extname", "path|is_absolute",
      "path|join", "path|normalize", "path|resolve", "path|resolve_directory"};
  for (const auto& name : commands) {
    Answer answer = call("plugin:" + name, args);
    EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
    EXPECT_TRUE(json::accept(answer.text)) << name << ": " << answer.text;
  }
  for (const char* name : {"activity_name", "scene_identifier"}) {
    Answer answer = call(std::string("plugin:window|") + name);
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.text.find("exists only on"), std::string::npos) << answer.text;
  }
  EXPECT_EQ(call("plugin:window|title", {{"label", "other"}}).text, "window not found");
  EXPECT_EQ(call("plugin:webview|get_all_webviews").text, "[]");
  for (const char* name : {"webview_position", "webview_size", "internal_toggle_devtools"}) {
    EXPECT_EQ(call(std::string("plugin:webview|") + name).text, "webview not found") << name;
  }

  json monitors = json::parse(call("plugin:window|available_monitors").text);
  ASSERT_FALSE(monitors.empty());
  for (const char* key : {"name", "size", "position", "workArea", "scaleFactor"}) {
    EXPECT_TRUE(monitors[0].contains(key)) << key;
  }
  EXPECT_EQ(json::parse(call("plugin:window|current_monitor").text), monitors[0]);
  EXPECT_EQ(json::parse(call("plugin:window|monitor_from_point", {{"x", -100000}, {"y", 0}}).text), nullptr);

  Answer not_ours;
  EXPECT_FALSE(commands_->handle("plugin:menu|new", json::object(), *window_, std::make_shared<Capture>(not_ours)));
  EXPECT_FALSE(not_ours.settled);
}

}  // namespace
}  // namespace morvex

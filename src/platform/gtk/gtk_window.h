// A configured window: the GTK window that holds its web view, what the
// program and the page's queries see of it, and its events.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/context.h"

namespace morvex {

class GtkWindowImpl;

// What a window and its web view need of the application.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual bool on_ui_thread() const = 0;
  virtual void run_on_ui(std::function<void()> task) = 0;
  // A message of the page bridge; UI thread.
  virtual void on_script_message(GtkWindowImpl& window, const std::string& text) = 0;
  // A new page was committed in the window; UI thread.
  virtual void on_page_committed(const std::string& window) = 0;
};

class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(WindowHost& app, std::string label) : app_(app), label_(std::move(label)) {}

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

  WindowHost& app_;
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

// Puts `view` into a new application window made from `config` and shows
// it. UI thread.
void build_gtk_window(GtkWindowImpl& window, GtkApplication* gapp, const WindowConfig& config,
                      const Icon& icon, WebKitWebView* view);

}  // namespace morvex

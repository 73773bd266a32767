// A stand-in for the desktop framework: records what the code under test
// asks of it. Tasks spawned on it run when run_tasks() is called.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/credential_store.h"
#include "platform/invoke.h"

namespace morvex::test {

class FakeWindow final : public Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  Status show() override {
    ops.push_back("show");
    visible = true;
    return {};
  }
  Status hide() override {
    ops.push_back("hide");
    visible = false;
    return {};
  }
  Status set_focus() override {
    ops.push_back("focus");
    return {};
  }
  bool is_visible() const override { return visible; }
  void on_window_event(std::function<void(WindowEvent&)> handler) override {
    handlers.push_back(std::move(handler));
  }
  // What the framework does when the close button is clicked: true when
  // the window stays.
  bool request_close() {
    WindowEvent event(WindowEventKind::CloseRequested);
    for (auto& h : handlers) h(event);
    return event.close_prevented();
  }

  std::string label_;
  bool visible = true;
  std::vector<std::string> ops;
  std::vector<std::function<void(WindowEvent&)>> handlers;
};

class FakeApp final : public App {
 public:
  FakeApp() { windows["main"] = std::make_unique<FakeWindow>("main"); }

  Window* get_window(std::string_view label) override {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second.get();
  }
  FakeWindow& main() { return *windows["main"]; }

  void emit(const std::string& event, const std::string& payload) override {
    std::lock_guard lock(mutex);
    emitted.emplace_back(event, payload);
  }
  ListenerId listen(const std::string& event, std::function<void(const std::string&)> handler) override {
    listeners[event].push_back(std::move(handler));
    return listeners[event].size();
  }
  void exit(int code) override { exit_code = code; }
  void run_on_ui(std::function<void()> task) override { task(); }
  void spawn(std::function<void()> task) override {
    std::lock_guard lock(mutex);
    tasks.push_back(std::move(task));
  }
  size_t run_tasks() {
    size_t n = 0;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex);
        if (tasks.empty()) return n;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
      ++n;
    }
  }
  Status create_tray(TrayOptions options) override {
    if (tray_fails) return make_error("no tray here");
    tray = std::move(options);
    return {};
  }
  bool tray_connected() const override { return connected; }

  std::map<std::string, std::unique_ptr<FakeWindow>> windows;
  std::map<std::string, std::vector<std::function<void(const std::string&)>>> listeners;
  std::mutex mutex;  // guards emitted and tasks
  std::vector<std::pair<std::string, std::string>> emitted;
  std::deque<std::function<void()>> tasks;
  std::optional<int> exit_code;
  std::optional<TrayOptions> tray;
  bool tray_fails = false;
  bool connected = true;
};

// Records the one answer of a call.
class RecordingResponder final : public Responder {
 public:
  void resolve(std::string json_text) override { answers.push_back({true, std::move(json_text)}); }
  void reject(std::string message) override { answers.push_back({false, std::move(message)}); }
  std::vector<std::pair<bool, std::string>> answers;
};

class MemoryCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read_secret(const std::string& s, const std::string& a) override {
    auto it = entries.find(s + "/" + a);
    if (it == entries.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status write_secret(const std::string& s, const std::string& a, const std::string& secret) override {
    entries[s + "/" + a] = secret;
    return {};
  }
  Result<bool> delete_secret(const std::string& s, const std::string& a) override {
    return entries.erase(s + "/" + a) > 0;
  }
  std::map<std::string, std::string> entries;
};

}  // namespace morvex::test

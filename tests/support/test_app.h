// An App without a display: records events and window calls, runs tasks
// on threads of its own, and answers command calls into futures.
#pragma once

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command.h"
#include "commands/dispatcher.h"
#include "platform/app.h"
#include "platform/invoke.h"

namespace morvex::testing {

class RecordingWindow : public Window {
 public:
  const std::string& label() const override { return label_; }
  Status show() override { return record("show"); }
  Status hide() override { return record("hide"); }
  Status set_focus() override { return record("focus"); }
  bool is_visible() const override { return true; }
  void on_window_event(std::function<void(WindowEvent&)>) override {}
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  Status record(const char* what) {
    std::lock_guard lock(mutex_);
    calls_.push_back(what);
    return {};
  }
  std::string label_ = "main";
  mutable std::mutex mutex_;  // guards calls_
  std::vector<std::string> calls_;
};

class TestApp : public App {
 public:
  ~TestApp() override { join_tasks(); }

  Window* get_window(std::string_view label) override { return label == "main" ? &window : nullptr; }
  void emit(const std::string& event, const std::string& payload_json) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, payload_json);
  }
  ListenerId listen(const std::string&, std::function<void(const std::string&)>) override { return 0; }
  void exit(int) override {}
  void run_on_ui(std::function<void()> task) override { task(); }
  void spawn(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    tasks_.emplace_back(std::move(task));
  }
  Status create_tray(TrayOptions) override { return {}; }
  bool tray_connected() const override { return true; }

  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits for every task started so far.
  void join_tasks() {
    std::vector<std::thread> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.join();
  }

  RecordingWindow window;

 private:
  mutable std::mutex mutex_;  // guards events_ and tasks_
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::thread> tasks_;
};

struct CallAnswer {
  bool ok = false;
  std::string text;  // the result's JSON, or the failure text
  nlohmann::json json() const { return nlohmann::json::parse(text); }
};

class FutureResponder : public Responder {
 public:
  void resolve(std::string json_text) override { settle(true, std::move(json_text)); }
  void reject(std::string message) override { settle(false, std::move(message)); }
  std::future<CallAnswer> future() { return promise_.get_future(); }

 private:
  void settle(bool ok, std::string text) {
    std::lock_guard lock(mutex_);
    if (settled_) return;
    settled_ = true;
    promise_.set_value(CallAnswer{ok, std::move(text)});
  }
  std::mutex mutex_;  // guards settled_
  bool settled_ = false;
  std::promise<CallAnswer> promise_;
};

// Calls a command the way the page does and waits for its answer.
inline CallAnswer call_command(const CommandTable& table, App& app, const std::string& name,
                               nlohmann::json args = nlohmann::json::object()) {
  auto responder = std::make_shared<FutureResponder>();
  auto answer = responder->future();
  Invocation call{name, std::move(args), "main", responder};
  if (!invoke_handler(table, app, call)) return CallAnswer{false, "Command " + name + " not found"};
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    throw std::runtime_error("command " + name + " did not answer");
  }
  return answer.get();
}

}  // namespace morvex::testing

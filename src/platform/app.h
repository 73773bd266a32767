// The desktop application framework as the rest of the program sees it:
// windows found by label, events to the pages and to native listeners,
// the UI thread, a worker pool, the tray and the managed state. The GTK
// implementation lives in src/platform/gtk/; tests use a double.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "util/result.h"

namespace morvex {

enum class WindowEventKind { CloseRequested, Focused, Resized, Other };

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  // Only meaningful for CloseRequested: the window stays open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  bool close_prevented_ = false;
};

// Window operations may be called from any thread; off the UI thread they
// are posted to it and report success at once.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual bool is_visible() const = 0;
  // Handlers run on the UI thread, in registration order.
  virtual void on_window_event(std::function<void(WindowEvent&)> handler) = 0;
};

struct Icon {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // rows from the top, 4 bytes per pixel
};

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  MouseButtonState state = MouseButtonState::Up;
};

struct TrayOptions {
  Icon icon;
  std::vector<TrayMenuItem> menu;
  std::function<void(const std::string& id)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
  // Whenever the notification area starts or stops showing the icon (UI
  // thread).
  std::function<void(bool connected)> on_connected_changed;
};

using ListenerId = uint64_t;

// The application event that carries deep-link URLs (a JSON array).
inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";

class App {
 public:
  virtual ~App() = default;

  // Null when no window has that label.
  virtual Window* get_window(std::string_view label) = 0;

  // Sends an event with a JSON payload to every page and every native
  // listener of that name. Any thread.
  virtual void emit(const std::string& event, const std::string& payload_json) = 0;
  // Native listener of an application event; runs on the UI thread.
  virtual ListenerId listen(const std::string& event,
                            std::function<void(const std::string& payload_json)> handler) = 0;

  // Ends the event loop; the process ends with `code`. Any thread.
  virtual void exit(int code) = 0;

  virtual void run_on_ui(std::function<void()> task) = 0;
  // Runs `task` on the worker pool of the asynchronous commands.
  virtual void spawn(std::function<void()> task) = 0;

  // The tray icon lives until the process ends.
  virtual Status create_tray(TrayOptions options) = 0;
  // Whether a notification area shows our icon, so that a hidden window
  // can be brought back.
  virtual bool tray_connected() const = 0;

  // One managed value per type.
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    state_[std::type_index(typeid(T))] = std::move(value);
  }
  template <typename T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex state_mutex_;  // guards state_
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

}  // namespace morvex

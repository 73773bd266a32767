// The real GTK dialogs, driven with xdotool on the virtual display.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/dialogs.h"
#include "util/vault_files.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;

int sh(const std::string& command) { return std::system(command.c_str()); }

// The window id of the dialog titled `title`, waiting up to 20 s for it.
std::string find_dialog(const std::string& title) {
  std::string id;
  std::string find = "timeout 20 xdotool search --sync --name '^" + title + "$' | head -n1";
  if (FILE* p = popen(find.c_str(), "r")) {
    char buf[64] = {0};
    if (fgets(buf, sizeof buf, p)) id = buf;
    pclose(p);
  }
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

// Keystrokes go through XTEST to the focused dialog: GTK ignores the
// synthetic events that "xdotool --window" sends. Alt+Home leaves the
// Recent view, where the location bar only completes and never opens.
void answer_dialog(const std::string& title, const std::string& path) {
  std::string id = find_dialog(title);
  if (id.empty()) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  sh("xdotool windowfocus --sync " + id);
  for (const char* key : {"alt+Home", "ctrl+l"}) {
    sh(std::string("xdotool key ") + key);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  sh("xdotool type --delay 5 '" + path + "'");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  sh("xdotool key Return");
}

void cancel_dialog(const std::string& title) {
  std::string id = find_dialog(title);
  if (id.empty()) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  sh("xdotool windowfocus --sync " + id);
  sh("xdotool key Escape");
}

class GtkDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Run by tests/file_dialogs.cmake on a display of its own.
    if (!std::getenv("MORVEX_OWN_DISPLAY") || !std::getenv("DISPLAY")) {
      GTEST_SKIP() << "needs a display of its own (ctest -R desktop_file_dialogs_xdotool)";
    }
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    dir = fs::temp_directory_path() / ("morvex-dialogs-" + new_uuid_v4());
    fs::create_directories(dir / "vault");
    std::ofstream(dir / "report.pdf") << "pdf";
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }

  // Runs `call` on a worker while the main loop runs here, as in the app.
  // A dialog still open after 60 s is cancelled so the worker can end.
  template <typename T>
  T run_with_loop(std::function<T()> call, const std::string& title) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::promise<T> result;
    auto future = result.get_future();
    std::thread worker([&] {
      result.set_value(call());
      g_main_context_invoke(
          nullptr, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop);
    });
    bool timed_out = false;
    struct Guard {
      GMainLoop* loop;
      bool* timed_out;
    } guard{loop, &timed_out};
    guint source = g_timeout_add_seconds(
        60,
        [](gpointer g) {
          auto* guard = static_cast<Guard*>(g);
          *guard->timed_out = true;
          g_main_loop_quit(guard->loop);
          return G_SOURCE_REMOVE;
        },
        &guard);
    g_main_loop_run(loop);
    if (timed_out) {
      std::thread canceller([&] { cancel_dialog(title); });
      while (future.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        g_main_context_iteration(nullptr, FALSE);
      }
      canceller.join();
      ADD_FAILURE() << "the dialog was not answered within 60 s";
    } else {
      g_source_remove(source);
    }
    worker.join();
    g_main_loop_unref(loop);
    return future.get();
  }

  fs::path dir;
};

TEST_F(GtkDialogs, FolderAndFilesAreAnsweredThroughTheRealDialogs) {
  auto dialogs = file_dialogs();
  std::thread driver([&] { answer_dialog("Choose vault folder", (dir / "vault").string()); });
  auto folder = run_with_loop<std::optional<DialogItem>>(
      [&] { return dialogs->pick_folder("Choose vault folder"); }, "Choose vault folder");
  driver.join();
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(fs::path(dialog_file_path(*folder)).lexically_normal(), (dir / "vault").lexically_normal());

  std::thread driver2([&] { answer_dialog("Add files to vault", (dir / "report.pdf").string()); });
  auto files = run_with_loop<std::optional<std::vector<DialogItem>>>(
      [&] { return dialogs->pick_files("Add files to vault"); }, "Add files to vault");
  driver2.join();
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ(dialog_file_path(files->front()), dir / "report.pdf");
}

TEST_F(GtkDialogs, CancellingAnswersNothing) {
  auto dialogs = file_dialogs();
  std::thread driver([&] { cancel_dialog("Add files to vault"); });
  auto files = run_with_loop<std::optional<std::vector<DialogItem>>>(
      [&] { return dialogs->pick_files("Add files to vault"); }, "Add files to vault");
  driver.join();
  EXPECT_FALSE(files.has_value());
}

}  // namespace
}  // namespace morvex

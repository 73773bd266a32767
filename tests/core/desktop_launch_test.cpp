// The desktop's opener and launcher, driven through real .desktop files
// and mimeapps.list in a private set of XDG folders.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/app_launcher.h"
#include "platform/url_opener.h"
#include "support_env.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Shell metacharacters, quotes and both query keys: all must arrive intact.
const char* const kProbeUrl =
    "morvex-probe://anysphere.cursor-deeplink/mcp/install?name=morvex&config=eyJh%2B%3D"
    "&x=$(touch%20pwned);`id`'\"q\"|&y=%25";

void write_executable(const fs::path& path, const std::string& text) {
  write_file(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

TEST(DesktopLaunch, UrlReachesItsHandlerAsOneArgumentAndAppsStartByName) {
  test::TempDir dir;
  const fs::path apps = dir.path() / "data" / "applications";
  write_executable(dir.path() / "handler",
                   "#!/bin/sh\nprintf '%s\\n%s' \"$#\" \"$1\" > \"$0.tmp\" && mv \"$0.tmp\" \"" +
                       (dir.path() / "opened").string() + "\"\n");
  write_executable(dir.path() / "claude", "#!/bin/sh\nprintf '%s' \"$#\" > \"" +
                                               (dir.path() / "launched").string() + "\"\n");
  write_file(apps / "morvex-probe.desktop",
             "[Desktop Entry]\nType=Application\nName=Morvex Probe\nExec=" +
                 (dir.path() / "handler").string() +
                 " %u\nMimeType=x-scheme-handler/morvex-probe;\nNoDisplay=true\n");
  write_file(apps / "claude-probe.desktop", "[Desktop Entry]\nType=Application\nName=Claude\nExec=" +
                                                (dir.path() / "claude").string() + "\n");
  write_file(dir.path() / "config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/morvex-probe=morvex-probe.desktop\n");
  fs::create_directories(dir.path() / "home");
  fs::create_directories(dir.path() / "none");

  int status = test::run_child_test(
      "DesktopLaunchChild.DISABLED_OpenAndLaunch",
      {{"HOME", (dir.path() / "home").string()},
       {"XDG_DATA_HOME", (dir.path() / "data").string()},
       {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
       {"XDG_DATA_DIRS", (dir.path() / "none").string()},
       {"XDG_CONFIG_DIRS", (dir.path() / "none").string()},
       {"MORVEX_PROBE_URL", kProbeUrl}});
  EXPECT_EQ(status, 0);

  ASSERT_TRUE(test::wait_for_file(dir.path() / "opened"));
  EXPECT_EQ(read_file(dir.path() / "opened"), std::string("1\n") + kProbeUrl);
  ASSERT_TRUE(test::wait_for_file(dir.path() / "launched"));
  EXPECT_EQ(read_file(dir.path() / "launched"), "0");
  EXPECT_FALSE(fs::exists(dir.path() / "home" / "pwned"));
}

// Runs in the child, with the XDG folders above.
TEST(DesktopLaunchChild, DISABLED_OpenAndLaunch) {
  const char* url = std::getenv("MORVEX_PROBE_URL");
  ASSERT_NE(url, nullptr);
  Status opened = url_opener().open_url(url);
  EXPECT_TRUE(opened.ok()) << opened.error();
  auto launched = app_launcher().launch_app("Claude");
  ASSERT_TRUE(launched.ok()) << launched.error();
  EXPECT_EQ(*launched, AppLaunch::kStarted);

  Status unhandled = url_opener().open_url("morvex-nobody-handles-this://x");
  EXPECT_FALSE(unhandled.ok());
  EXPECT_FALSE(unhandled.ok() ? true : unhandled.error().empty());
  auto missing = app_launcher().launch_app("No Such Application 7c1f");
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_EQ(*missing, AppLaunch::kNotInstalled);
}

}  // namespace
}  // namespace morvex

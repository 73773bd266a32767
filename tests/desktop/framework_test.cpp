// The framework pieces that need no window: the embedded assets and their
// server, the generated context, the deep-link listener, the tray handlers
// and the hand-over socket.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/context.h"
#include "app/deep_link.h"
#include "fake_app.h"
#include "platform/gtk/asset_server.h"
#include "platform/linux/instance_channel.h"
#include "tray/tray.h"

namespace fs = std::filesystem;

namespace morvex {
namespace {

std::string sha256_source(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

class AssetServerTest : public ::testing::Test {
 protected:
  AssetServerTest()
      : context_(generate_context(embedded_asset_map(), embedded_script_hashes())),
        server_(context_.assets, context_.script_hashes, context_.csp) {}
  GeneratedContext context_;
  AssetServer server_;
};

TEST_F(AssetServerTest, EveryEmbeddedFileIsServedWhole) {
  ASSERT_TRUE(context_.assets.count("/index.html"));
  for (const auto& [path, blob] : context_.assets) {
    auto r = server_.serve(path);
    ASSERT_TRUE(r.ok()) << path;
    EXPECT_EQ(r->path, path);
    EXPECT_FALSE(r->body.empty()) << path;
    EXPECT_EQ(r->content_type, content_type_for(path));
  }
}

TEST_F(AssetServerTest, LookupFallsBackToThePage) {
  std::string page = server_.serve("/index.html")->body;
  for (const char* path : {"/", "", "/index", "/settings", "/assets/index-stale.js", "/a/b/"}) {
    auto r = server_.serve(path);
    ASSERT_TRUE(r.ok()) << path;
    EXPECT_EQ(r->path, "/index.html") << path;
    EXPECT_EQ(r->body, page);
    EXPECT_EQ(r->content_type, "text/html");
  }
}

TEST_F(AssetServerTest, PagesCarryThePolicyWithTheBundleHash) {
  std::vector<std::string> scripts;
  for (const auto& [path, blob] : context_.assets) {
    if (path.ends_with(".js")) scripts.push_back(path);
  }
  ASSERT_EQ(scripts.size(), 1u);
  std::string hash = sha256_source(server_.serve(scripts[0])->body);
  EXPECT_EQ(context_.script_hashes.global, std::vector<std::string>{hash});
  EXPECT_EQ(hash.size(), 53u);
  auto page = server_.serve("/index.html");
  EXPECT_EQ(page->csp, context_.csp + "; script-src 'self' " + hash);
  EXPECT_TRUE(server_.serve(scripts[0])->csp.empty());
}

TEST(ContentTypeTest, ByExtension) {
  EXPECT_EQ(content_type_for("/a.html"), "text/html");
  EXPECT_EQ(content_type_for("/assets/x.JS"), "text/javascript");
  EXPECT_EQ(content_type_for("/x.css"), "text/css");
  EXPECT_EQ(content_type_for("/x.png"), "image/png");
  EXPECT_EQ(content_type_for("/x.jpg"), "image/jpeg");
  EXPECT_EQ(content_type_for("/x.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/dir.v2/file"), "application/octet-stream");
}

TEST(BrotliTest, CorruptStreamIsAnError) {
  EXPECT_FALSE(brotli_decompress("not brotli at all").ok());
}

TEST(ContextTest, BuiltInConfiguration) {
  GeneratedContext a = generate_context({}, {});
  EXPECT_EQ(a.product_name, "Morvex");
  EXPECT_EQ(a.version, "0.1.3");
  EXPECT_EQ(a.identifier, "io.morvex.desktop");
  ASSERT_EQ(a.windows.size(), 1u);
  EXPECT_EQ(a.windows[0].label, "main");
  EXPECT_EQ(a.windows[0].url, "index.html");
  EXPECT_EQ(a.windows[0].title, "Morvex");
  EXPECT_EQ(a.windows[0].width, 1200);
  EXPECT_EQ(a.windows[0].height, 800);
  EXPECT_EQ(a.windows[0].min_width, 900);
  EXPECT_EQ(a.windows[0].min_height, 600);
  EXPECT_EQ(a.package.description, "Morvex Desktop \u2014 private local knowledge vault");
  EXPECT_EQ(a.package.description.size(), 48u);
  EXPECT_EQ(a.package.version.minor, 1u);
  EXPECT_EQ(a.package.version.patch, 3u);
  EXPECT_EQ(a.default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(a.default_window_icon.rgba[3], 255);  // opaque background
  EXPECT_EQ(a.plugins, nlohmann::json::parse(R"({"deep-link":{"desktop":{"schemes":["morvex"]}}})"));
  EXPECT_EQ(a.csp,
            "default-src 'self'; connect-src 'self' https://morvex.io https://*.supabase.co; "
            "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
            "font-src 'self' https://fonts.gstatic.com; img-src 'self' data: blob:");

  EXPECT_EQ(a.permissions.commands.size(), 113u);
  for (const auto& [cmd, grants] : a.permissions.commands) {
    ASSERT_EQ(grants.size(), 1u) << cmd;
    EXPECT_TRUE(grants[0].local);
    EXPECT_EQ(grants[0].window_patterns, std::vector<std::string>{"main"});
  }
  EXPECT_TRUE(a.permissions.commands.count("plugin:event|listen"));
  EXPECT_TRUE(a.permissions.commands.count("plugin:window|title"));
  EXPECT_FALSE(a.permissions.commands.count("plugin:window|close"));
  EXPECT_EQ(a.permissions.global_scopes.at("opener").allow,
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));

  GeneratedContext b = generate_context({}, {});
  EXPECT_EQ(b.csp, a.csp);
  EXPECT_EQ(b.permissions.commands.size(), a.permissions.commands.size());
}

TEST(ContextTest, VersionParse) {
  EXPECT_EQ(parse_semver("10.0.7").major, 10u);
  for (const char* bad : {"0.1", "0.1.3.4", "0.01.3", "a.b.c", "0.1.3-pre", ""}) {
    EXPECT_THROW(parse_semver(bad), std::runtime_error) << bad;
  }
}

TEST(DeepLinkTest, OneTaskPerUrlInOrder) {
  struct Case {
    std::string payload;
    std::vector<std::string> urls;
  };
  const Case cases[] = {
      {R"(["morvex://auth/callback?code=a&state=b"])", {"morvex://auth/callback?code=a&state=b"}},
      {R"( ["morvex://auth/callback?code=1", "MORVEX://auth/callback?code=2"] )",
       {"morvex://auth/callback?code=1", "morvex://auth/callback?code=2"}},
      {"[]", {}},
      {R"("morvex://auth/callback")", {}},
      {R"(["morvex://auth/callback", "not a url"])", {}},
      {R"(["morvex://auth/callback", 3])", {}},
      {R"(["morvex://a"] x)", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    test::FakeApp app;
    std::vector<std::string> seen;
    on_deep_link(app, c.payload, [&](App&, const std::string& url) { seen.push_back(url); });
    EXPECT_TRUE(seen.empty()) << "tasks ran before the runtime took them";
    app.run_tasks();
    EXPECT_EQ(seen, c.urls) << c.payload;
  }
}

TEST(TrayTest, MenuAndIconHandlers) {
  test::FakeApp app;
  ASSERT_TRUE(build_tray(app, Icon{1, 1, {0, 0, 0, 255}}).ok());
  app.main().visible = false;
  app.tray->on_menu_event("show");
  EXPECT_EQ(app.main().ops, (std::vector<std::string>{"show", "focus"}));
  app.tray->on_menu_event("Quit");
  app.tray->on_icon_event({TrayIconEvent::Kind::Click, MouseButton::Right, MouseButtonState::Up});
  app.tray->on_icon_event({TrayIconEvent::Kind::Click, MouseButton::Left, MouseButtonState::Down});
  app.tray->on_icon_event({TrayIconEvent::Kind::DoubleClick, MouseButton::Left, MouseButtonState::Up});
  EXPECT_EQ(app.main().ops.size(), 2u);
  EXPECT_FALSE(app.exit_code.has_value());
  app.tray->on_icon_event({TrayIconEvent::Kind::Click, MouseButton::Left, MouseButtonState::Up});
  EXPECT_EQ(app.main().ops.size(), 4u);
  app.tray->on_menu_event("quit");
  EXPECT_EQ(app.exit_code, 0);

  app.windows.clear();  // no window "main": nothing happens
  app.tray->on_menu_event("show");
}

TEST(TrayTest, LosingTheIconShowsAHiddenWindow) {
  test::FakeApp app;
  ASSERT_TRUE(build_tray(app, Icon{1, 1, {0, 0, 0, 255}}).ok());
  ASSERT_TRUE(app.tray->on_connected_changed);
  app.tray->on_connected_changed(false);  // visible: left as it is
  app.tray->on_connected_changed(true);
  EXPECT_TRUE(app.main().ops.empty());

  app.main().visible = false;
  app.tray->on_connected_changed(true);
  EXPECT_TRUE(app.main().ops.empty());
  app.tray->on_connected_changed(false);
  EXPECT_EQ(app.main().ops, (std::vector<std::string>{"show", "focus"}));
  EXPECT_FALSE(app.exit_code.has_value());

  app.windows.clear();
  app.tray->on_connected_changed(false);
}

class InstanceChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("morvex-chan-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
    socket_ = dir_ / "x.sock";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  fs::path socket_;
};

TEST_F(InstanceChannelTest, UrlsReachTheListener) {
  std::mutex m;
  std::vector<std::vector<std::string>> got;
  auto listener = InstanceListener::start(socket_, [&](std::vector<std::string> urls) {
    std::lock_guard lock(m);
    got.push_back(std::move(urls));
  });
  ASSERT_TRUE(listener.ok()) << listener.error();
  struct stat st;
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_TRUE(send_to_running_instance(socket_, {"morvex://auth/callback?code=a%20b&state=s", "morvex://x"}));
  EXPECT_TRUE(send_to_running_instance(socket_, {}));
  std::lock_guard lock(m);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::vector<std::string>{"morvex://auth/callback?code=a%20b&state=s", "morvex://x"}));
  EXPECT_TRUE(got[1].empty());

  // A second listener on a live socket is refused.
  EXPECT_FALSE(InstanceListener::start(socket_, [](std::vector<std::string>) {}).ok());
}

TEST_F(InstanceChannelTest, NobodyListeningMeansNoHandOverAndAStaleSocketIsReplaced) {
  EXPECT_FALSE(send_to_running_instance(socket_, {"morvex://x"}));
  { auto first = InstanceListener::start(socket_, [](std::vector<std::string>) {}); }
  std::ofstream(socket_.string()) << "";  // left over from a process that ended
  auto again = InstanceListener::start(socket_, [](std::vector<std::string>) {});
  EXPECT_TRUE(again.ok());
}

TEST_F(InstanceChannelTest, AnotherUserCannotHandOver) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::atomic<int> messages{0};
  // Even a folder others may enter does not let them in.
  fs::permissions(dir_, fs::perms::all);
  auto listener = InstanceListener::start(socket_, [&](std::vector<std::string>) { ++messages; });
  ASSERT_TRUE(listener.ok());
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(send_to_running_instance(socket_, {"morvex://stolen"}) ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(messages.load(), 0);
}

TEST(InstanceSocketPathTest, UsesThePrivateRuntimeFolder) {
  fs::path runtime = fs::temp_directory_path() / ("morvex-rt-" + std::to_string(::getpid()));
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  EXPECT_EQ(instance_socket_path("io.morvex.desktop").value(), runtime / "io.morvex.desktop.sock");
  // A folder others can enter is not used for it.
  fs::permissions(runtime, fs::perms::all);
  auto fallback = instance_socket_path("io.morvex.desktop");
  ASSERT_TRUE(fallback.ok());
  EXPECT_NE(fallback->parent_path(), runtime);
  struct stat st;
  ASSERT_EQ(::stat(fallback->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove_all(runtime);
}

}  // namespace
}  // namespace morvex
